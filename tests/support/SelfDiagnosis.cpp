#include "support/SelfDiagnosis.h"

#include <httplib.h>

#include "support/JsonText.h"

namespace testsupport {

std::optional<Json::Value> diagnosisDocument(int apiPort, std::string* answer) {
    httplib::Client client("127.0.0.1", apiPort);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const auto result = client.Get("/api/status/RuntimeTests");
    if (answer != nullptr) {
        *answer = result ? std::to_string(result->status) + " " + result->body
                         : "no answer: " + httplib::to_string(result.error());
    }
    if (!result || result->status != 200) {
        return std::nullopt;
    }
    // The route answers "ErrorMessage here" until the self-diagnosis registry is registered.
    return tryParseJson(result->body);
}

std::optional<std::set<int>> activeMessageCodes(int apiPort, std::string* answer) {
    const auto document = diagnosisDocument(apiPort, answer);
    if (!document) {
        return std::nullopt;
    }
    std::set<int> codes;
    for (const auto& message : (*document)["messages"]) {
        codes.insert(message["code"].asInt());
    }
    return codes;
}

bool messageActive(int apiPort, int code) {
    const auto codes = activeMessageCodes(apiPort);
    return codes && codes->count(code) > 0;
}

}  // namespace testsupport
