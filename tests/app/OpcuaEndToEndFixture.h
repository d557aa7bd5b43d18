#pragma once

// What the end-to-end tests of OPC sources share: the real binary reads a node-opcua server and
// publishes to a real broker, and the tests look at the broker's messages and the service log.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opcua/NodeOpcuaPeer.h"
#include "support/JsonText.h"
#include "support/MosquittoBroker.h"
#include "support/VantrelProcess.h"

namespace opcuatest {

// What every channel holds while the source is not connected.
inline constexpr double NOT_CONNECTED = 1e-22;

using testsupport::parseJson;
Json::Value opcNode(const std::string& key, const std::string& path);

// The samples of the all-channel messages received so far: timestamp and values per channel.
struct Samples {
    std::vector<int64_t> stamps;
    std::vector<std::vector<std::string>> values;  // [channel][sample]
};

Samples allChannelSamples(const testsupport::MqttSubscriber& subscriber, const std::string& topic);
bool isMarker(const std::string& value);

// Times (ms since the epoch, local time as logged) of the log lines that contain text.
std::vector<int64_t> loggedTimes(const std::string& log, const std::string& text);

// The SHA-256 fingerprint of certificate bytes, as a pin is written ("AB:CD:...").
std::string sha256Text(const std::string& bytes);

class OpcuaEndToEnd : public testing::Test {
  protected:
    void SetUp() override;

    void startPeer(std::vector<std::string> arguments = {});
    void writeSettings(const std::string& address, const std::vector<Json::Value>& nodes, int rate,
                       bool allChannel = true);
    // Connections made so far, as the service log tells.
    std::size_t connections() const;
    // Every connection attempt comes at least 3 s after the one before.
    void expectAttemptsThreeSecondsApart() const;
    void stopService();

    testsupport::MosquittoBroker broker;
    testsupport::VantrelProcess vantrel;
    std::unique_ptr<NodeOpcuaPeer> peer;
};

}  // namespace opcuatest
