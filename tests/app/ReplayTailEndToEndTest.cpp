// The real binary delivers the end of a replay and reports a broker it cannot reach.
#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>

#include "support/JsonText.h"
#include "support/MosquittoBroker.h"
#include "support/SettingsBuilder.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::parseJson;
using testsupport::SettingsBuilder;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

const char* const HEADER =
    "Date;2024-06-12;\n"
    "Axis;X;\n"
    "Key;Speed;\n"
    "Unit;rpm;\n"
    "Name;Spindle speed;\n"
    "Type;int;\n"
    "Description;Actual speed;\n"
    "Source;PLC;\n";

// Builds the settings with the given broker, the API on a free loopback port and one file-import
// source named Press1, and writes them before the process starts, so it must run before start().
void writeSettings(const VantrelProcess& vantrel, const std::string& brokerAddress) {
    SettingsBuilder(vantrel)
        .broker(brokerAddress)
        .api(testsupport::freeLoopbackPort())
        .fileImport("Press1")
        .write(vantrel);
}

}  // namespace

TEST(ReplayTailEndToEnd, SevenLinesAndTheEndOfFileMarkerAllArrive) {
    MosquittoBroker broker;
    VantrelProcess vantrel;
    ::setenv("TZ", "UTC", 1);
    std::string lines = HEADER;
    // Seven data rows of time and speed: row i gives "i;100+i;", so row 3 is "3;103;" and the
    // speeds run from 100 to 106.
    for (int i = 0; i < 7; ++i) lines += std::to_string(i) + ";" + std::to_string(100 + i) + ";\n";
    writeFile(vantrel.importDir() + "Press_2024-06-12 08.00.00.000_a.csv", lines);
    writeSettings(vantrel, broker.address());
    // Subscribing before the start keeps messages published early in the replay from being missed.
    MqttSubscriber live(broker, "vantrel/Press1/dc/all");
    vantrel.start();

    // Far less than a packet (500 lines): only the packet's quiet sends them.
    std::vector<std::string> speeds;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Every poll reads the whole message list again, so the values are cleared first;
            // without this they would be counted twice.
            speeds.clear();
            for (const auto& message : live.messagesOn("vantrel/Press1/dc/all")) {
                const Json::Value document = parseJson(message.payload);
                // One message can carry several values of the single channel, under
                // body.dataValues[0].value.
                for (const auto& v : document["body"]["dataValues"][0]["value"]) {
                    speeds.push_back(v.asString());
                }
            }
            // Seven data rows plus the end-of-file marker make eight values.
            return speeds.size() >= 8;
        },
        60s))
        << speeds.size() << " values in " << live.messagesOn("vantrel/Press1/dc/all").size()
        << " messages: "
        << (live.messagesOn("vantrel/Press1/dc/all").empty()
                ? std::string()
                : live.messagesOn("vantrel/Press1/dc/all")[0].payload);
    // The order follows message arrival, and -9999 comes last as the end-of-file marker.
    EXPECT_EQ(speeds,
              (std::vector<std::string>{"100", "101", "102", "103", "104", "105", "106", "-9999"}));
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(60s), 0);
    ::unsetenv("TZ");
}

TEST(ReplayTailEndToEnd, UnreachableBrokerIsReportedInTheLog) {
    VantrelProcess vantrel;
    const std::string address =
        "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    // Nothing listens on the free port, so the writer's connection attempt fails and the log must
    // name this exact address.
    writeSettings(vantrel, address);
    vantrel.start();
    EXPECT_TRUE(vantrel.waitForLog("failed to connect to broker " + address, 10s))
        << vantrel.logText();
    EXPECT_EQ(vantrel.logText().find("has successfully connected to client"), std::string::npos);
    vantrel.signal(SIGTERM);
    // A broker that was never reached still allows an exit status of 0 on SIGTERM.
    EXPECT_EQ(vantrel.waitForExit(60s), 0);
}
