// The real binary replays recorded files from its import folder to a real broker.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "support/JsonText.h"
#include "support/MosquittoBroker.h"
#include "support/SelfDiagnosis.h"
#include "support/SettingsBuilder.h"
#include "support/UtcTime.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::activeMessageCodes;
using testsupport::freeLoopbackPort;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::parseJson;
using testsupport::SettingsBuilder;
using testsupport::utcMicros;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Eight header rows, each starting with its label, then one cell per channel (Speed, State), each
// row ending with ';'.
const char* const HEADER =
    "Date;2024-06-12;2024-06-12;\n"
    "Axis;X;-;\n"
    "Key;Speed;State;\n"
    "Unit;rpm;-;\n"
    "Name;Spindle speed;Machine state;\n"
    "Type;int;string;\n"
    "Description;Actual speed;Machine state;\n"
    "Source;PLC;PLC;\n";

// The start time in each name is read as local time; with TZ set to UTC, SECOND's first line lands
// at utcMicros(8, 0, 10, 250).
const char* const FIRST = "Press_2024-06-12 08.00.00.000_a.csv";
const char* const SECOND = "Press_2024-06-12 08.00.10.250_b.csv";
const char* const CHANGED = "Press_2024-06-12 08.00.20.000_c.csv";

// Samples received on a data topic so far, over all its messages.
size_t samplesOn(const MqttSubscriber& subscriber, const std::string& topic) {
    size_t samples = 0;
    for (const auto& message : subscriber.messagesOn(topic)) {
        // body.timestamp holds one entry per sample, so adding up the sizes counts samples across
        // all packets.
        samples += parseJson(message.payload)["body"]["timestamp"].size();
    }
    return samples;
}

// Seven data lines in two files, then a file whose header differs: with the end-of-file
// samples of all three files that is ten samples, one packet (a recording's packet is 500
// lines) that goes out once the replay has been quiet for five seconds.
class FileImportEndToEnd : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);  // the start times in the names are local time
        writeFile(
            vantrel.importDir() + FIRST,
            std::string(HEADER) + "0.0;100;RUN;\n0.5;110;RUN;\n1,0;120;RUN;\n1.5;130;STOP;\n");
        writeFile(vantrel.importDir() + SECOND,
                  std::string(HEADER) + "0.0;200;RUN;\n0.25;210;RUN;\n2;220;STOP;\n");
        std::string changed = HEADER;
        // 16 is the length of "Key;Speed;State;", so only the key row differs in the third file,
        // which makes its description change.
        changed.replace(changed.find("Key;Speed;State;"), 16, "Key;Speed;Other;");
        writeFile(vantrel.importDir() + CHANGED, changed + "0.0;300;RUN;\n");

        SettingsBuilder(vantrel)
            .api(port)
            .broker(broker.address())
            .allChannel(GetParam())
            .fileImport("Press1")
            .write(vantrel);
    }

    void TearDown() override { ::unsetenv("TZ"); }

    MosquittoBroker broker;
    VantrelProcess vantrel;
    // Chosen at construction, before SetUp runs. The same port is given to the settings and later
    // polled by activeMessageCodes.
    int port = freeLoopbackPort();
};

}  // namespace

TEST_P(FileImportEndToEnd, RecordedFilesReachTheBrokerInOrder) {
    const bool allChannel = GetParam();
    MqttSubscriber live(broker, "vantrel/Press1/#");
    vantrel.start();

    if (allChannel) {
        // Ten samples, in one packet.
        ASSERT_TRUE(waitUntil([&] { return samplesOn(live, "vantrel/Press1/dc/all") >= 10; }, 60s))
            << vantrel.logText();
        std::vector<int64_t> stamps;
        std::vector<std::string> speeds;
        std::vector<std::string> states;
        for (const auto& message : live.messagesOn("vantrel/Press1/dc/all")) {
            const Json::Value body = parseJson(message.payload)["body"];
            EXPECT_EQ(body["source"].asString(), "Press1");
            for (const auto& t : body["timestamp"]) {
                stamps.push_back(t.asInt64());
            }
            for (const auto& v : body["dataValues"][0]["value"]) {
                speeds.push_back(v.asString());
            }
            for (const auto& v : body["dataValues"][1]["value"]) {
                states.push_back(v.asString());
            }
            EXPECT_EQ(body["dataValues"][0]["key"].asString(), "Speed");
        }
        ASSERT_EQ(stamps.size(), 10u);
        // Each offset is added to the file's start: 0.5 gives 08:00:00.500, and SECOND's "2" gives
        // 08:00:12.250. The end-of-file samples at positions 4, 8 and 9 are compared with
        // themselves, since the test does not fix their times.
        const std::vector<int64_t> expectedStamps{utcMicros(8, 0, 0, 0),
                                                  utcMicros(8, 0, 0, 500),
                                                  utcMicros(8, 0, 1, 0),
                                                  utcMicros(8, 0, 1, 500),
                                                  stamps[4],
                                                  utcMicros(8, 0, 10, 250),
                                                  utcMicros(8, 0, 10, 500),
                                                  utcMicros(8, 0, 12, 250),
                                                  stamps[8],
                                                  stamps[9]};
        EXPECT_EQ(stamps, expectedStamps);
        // Each end-of-file sample carries -9999 in every channel, including the string channel
        // State.
        EXPECT_EQ(speeds, (std::vector<std::string>{"100", "110", "120", "130", "-9999", "200",
                                                    "210", "220", "-9999", "-9999"}));
        EXPECT_EQ(states, (std::vector<std::string>{"RUN", "RUN", "RUN", "STOP", "-9999", "RUN",
                                                    "RUN", "STOP", "-9999", "-9999"}));
    } else {
        ASSERT_TRUE(waitUntil(
            [&] {
                return samplesOn(live, "vantrel/Press1/dc/State") >= 10 &&
                       samplesOn(live, "vantrel/Press1/dc/Speed") >= 10;
            },
            60s))
            << vantrel.logText();
        std::vector<std::string> speeds;
        for (const auto& message : live.messagesOn("vantrel/Press1/dc/Speed")) {
            const Json::Value document = parseJson(message.payload);
            // Here dataValues is a single object rather than an array, and values come formatted
            // with six decimals even for the int channel.
            for (const auto& v : document["body"]["dataValues"]["value"]) {
                speeds.push_back(v.asString());
            }
        }
        EXPECT_EQ(speeds,
                  (std::vector<std::string>{"100.000000", "110.000000", "120.000000", "130.000000",
                                            "-9999.000000", "200.000000", "210.000000",
                                            "220.000000", "-9999.000000", "-9999.000000"}));
        // In per-channel mode nothing may appear on the combined "all" topic.
        EXPECT_TRUE(live.messagesOn("vantrel/Press1/dc/all").empty());
    }

    // The description went out before every packet and stays retained for late subscribers.
    EXPECT_GE(live.messagesOn("vantrel/Press1/dd").size(), 1u);
    // This subscriber joins after publishing, so it can only receive the description because the
    // broker retained it.
    MqttSubscriber late(broker, "vantrel/Press1/dd");
    ASSERT_TRUE(late.waitForMessages("vantrel/Press1/dd", 1));
    EXPECT_TRUE(late.messagesOn("vantrel/Press1/dd")[0].retained);
    EXPECT_EQ(
        parseJson(late.messagesOn("vantrel/Press1/dd")[0].payload)["body"]["channelDescriptions"]
            .size(),
        2u);
    EXPECT_NE(vantrel.logText().find(std::string("Datadescription has changed for current file. "
                                                 "Skipping the file ") +
                                     CHANGED),
              std::string::npos);

    // The replay has ended as it should, and its buffer stays empty from now on: that is the
    // end of the recording, not a source that stopped delivering. The packet above went out
    // after five quiet seconds, when a starved buffer is reported; watch a while longer.
    constexpr int RING_BUFFER_EMPTY = 203;
    // Polls the API every 250 ms for eight seconds, and any answer listing code 203 fails at once.
    // Polls that get no answer are passed over, but the final poll must answer.
    const auto watchEnd = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < watchEnd) {
        const auto codes = activeMessageCodes(port);
        if (codes) {
            ASSERT_EQ(std::count(codes->begin(), codes->end(), RING_BUFFER_EMPTY), 0)
                << vantrel.logText();
        }
        std::this_thread::sleep_for(250ms);
    }
    const auto codes = activeMessageCodes(port);
    ASSERT_TRUE(codes) << "the API never answered on 127.0.0.1:" << port;
    EXPECT_EQ(std::count(codes->begin(), codes->end(), RING_BUFFER_EMPTY), 0);

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

// Runs the suite twice, named AllChannel for true and PerChannel for false.
INSTANTIATE_TEST_SUITE_P(Modes, FileImportEndToEnd, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                             return mode.param ? std::string("AllChannel")
                                               : std::string("PerChannel");
                         });
