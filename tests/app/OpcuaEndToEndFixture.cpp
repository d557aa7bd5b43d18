/*
 * Helpers and fixture methods for the OPC UA end-to-end tests: opcNode and writeSettings give the
 * vantrel process one OPC source, allChannelSamples turns received all-channel MQTT messages into
 * timestamps and per-channel values, and loggedTimes reads timestamps from log lines, which
 * connections and expectAttemptsThreeSecondsApart use to check reconnecting. sha256Text formats a
 * SHA-256 digest as colon-separated upper-case hex.
 */
#include "app/OpcuaEndToEndFixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "support/SettingsBuilder.h"

using namespace std::chrono_literals;
using testsupport::occurrences;

namespace opcuatest {

Json::Value opcNode(const std::string& key, const std::string& path) {
    Json::Value node;
    node["key"] = key;
    node["path"] = path;
    return node;
}

// Timestamps from all messages are appended in arrival order; values is resized to each message's
// channel count, so channel c collects its values across messages as strings.
Samples allChannelSamples(const testsupport::MqttSubscriber& subscriber, const std::string& topic) {
    Samples samples;
    for (const auto& message : subscriber.messagesOn(topic)) {
        const Json::Value body = parseJson(message.payload)["body"];
        for (const auto& t : body["timestamp"]) samples.stamps.push_back(t.asInt64());
        const Json::Value& channels = body["dataValues"];
        samples.values.resize(channels.size());
        for (Json::ArrayIndex c = 0; c < channels.size(); ++c) {
            for (const auto& v : channels[c]["value"]) samples.values[c].push_back(v.asString());
        }
    }
    return samples;
}

// std::stod throws for text that is not a number.
bool isMarker(const std::string& value) { return std::stod(value) == NOT_CONNECTED; }

std::vector<int64_t> loggedTimes(const std::string& log, const std::string& text) {
    std::vector<int64_t> times;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // The 25-character minimum fits a prefix such as "[2024-06-12 08:00:00.123]", and lines
        // that do not parse are skipped.
        if (line.find(text) == std::string::npos || line.size() < 25 || line[0] != '[') continue;
        std::tm t{};
        int millis = 0;
        if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &t.tm_year, &t.tm_mon, &t.tm_mday,
                        &t.tm_hour, &t.tm_min, &t.tm_sec, &millis) != 7) {
            continue;
        }
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        // tm_isdst = -1 lets mktime decide on daylight saving time; the log's local time becomes
        // epoch milliseconds, e.g. 08:00:00.123 gives mktime's seconds × 1000 + 123.
        t.tm_isdst = -1;
        times.push_back(static_cast<int64_t>(std::mktime(&t)) * 1000 + millis);
    }
    return times;
}

std::string sha256Text(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    // SHA-256 gives 32 bytes, so the text is 95 characters: a byte 0xAB followed by 0x01 gives
    // "AB:01".
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0f];
    }
    return text;
}

void OpcuaEndToEnd::SetUp() {
    ASSERT_TRUE(NodeOpcuaPeer::available())
        << "node-opcua peer not installed: run scripts/install-opcua-peer.sh";
}

void OpcuaEndToEnd::startPeer(std::vector<std::string> arguments) {
    // The new peer is built before the old one is destroyed by the assignment.
    peer = std::make_unique<NodeOpcuaPeer>(std::move(arguments));
    peer->start();
}

void OpcuaEndToEnd::writeSettings(const std::string& address, const std::vector<Json::Value>& nodes,
                                  int rate, bool allChannel) {
    Json::Value source;
    source["name"] = "Press";
    source["sourceType"] = "OPC";
    source["address"] = address;
    source["samplingRate"] = rate;
    source["node"] = Json::Value(Json::arrayValue);
    for (const auto& node : nodes) source["node"].append(node);
    // Each call picks a fresh loopback port for the API.
    testsupport::SettingsBuilder(vantrel)
        .broker(broker.address())
        .allChannel(allChannel)
        .api(testsupport::freeLoopbackPort())
        .source(source)
        .write(vantrel);
}

std::size_t OpcuaEndToEnd::connections() const {
    return occurrences(vantrel.logText(), "OPCUASource 0 connected to");
}

void OpcuaEndToEnd::expectAttemptsThreeSecondsApart() const {
    const std::string log = vantrel.logText();
    // Successful and failed attempts are merged and sorted, so any two consecutive attempts, of
    // either kind, must be about 3 s apart.
    std::vector<int64_t> attempts = loggedTimes(log, "OPCUASource 0 connected to");
    // A failed attempt is logged when its reason is new or a minute has passed.
    const auto failed = loggedTimes(log, "Could not connect to OPC Server of source");
    attempts.insert(attempts.end(), failed.begin(), failed.end());
    std::sort(attempts.begin(), attempts.end());
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        // A failed attempt is logged when it ends, so allow for a connect that took a while.
        EXPECT_GE(attempts[i] - attempts[i - 1], 2900) << "attempt " << i;
    }
}

void OpcuaEndToEnd::stopService() {
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(60s), 0);
}

}  // namespace opcuatest
