#pragma once

#include <json/json.h>

#include <optional>
#include <sstream>
#include <string>

#include "diagnosis/RuntimeTests.h"
#include "monitor/PostgresBackend.h"
#include "support/PostgresServer.h"

namespace monitortest {

// The text of the active message with this code, or nothing.
inline std::optional<std::string> activeMessage(RuntimeTests& diagnosis, int code) {
    Json::Value document;
    std::istringstream(diagnosis.status()) >> document;
    for (const auto& message : document["messages"]) {
        if (message["code"].asInt() == code) {
            return message["messageForUI"].asString();
        }
    }
    return std::nullopt;
}

inline PostgresBackend::ConnectionDetails detailsOf(const testsupport::PostgresServer& server) {
    PostgresBackend::ConnectionDetails details;
    details.address = "127.0.0.1";
    details.port = server.port();
    details.username = testsupport::PostgresServer::USER;
    details.password = server.password();
    details.database = testsupport::PostgresServer::DATABASE;
    return details;
}

// Short periods, so outages and recoveries show within a second or two.
inline PostgresBackend::Timing quickTiming() {
    PostgresBackend::Timing timing;
    timing.pingPeriod = std::chrono::milliseconds(200);
    timing.connectTimeout = std::chrono::milliseconds(1000);
    timing.statementTimeout = std::chrono::milliseconds(1000);
    return timing;
}

}  // namespace monitortest
