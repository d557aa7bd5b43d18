#include "output/qarvMultithreadedMQTTHelper.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "output/JsonText.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Generous bound for events that take milliseconds; only a hang reaches it.
constexpr auto DEADLINE = 30s;

const char* const DESCRIPTION_EXAMPLE =
    R"({"header": { "key": "DataDescription","message_type": "MQTT","source_id": "Line1"},)"
    R"("body":{"uri": "Line1","normalizationOfTimeToSec": 0.000001,"channelDescriptions": [)"
    R"({"key": "Ch01","path": "Spindle speed","type": "double","axis": "X","name": "Speed",)"
    R"("unit": "rpm","source": "OPC","min": 0.000000,"max": 24000.000000}],"frequency": 10}})";
const char* const ALL_CHANNEL_EXAMPLE =
    R"({"header": { "key": "DataContent","message_type": "MQTT","source_id": "Line1"},)"
    R"("body":{"uri": "Line1","source": "Line1",)"
    R"("timestamp": [1709294405123456,1709294405223456],)"
    R"("dataValues":[{ "key": "Ch01", "value": ["12000.5","12001"]}]}})";
const char* const PER_CHANNEL_EXAMPLE =
    R"({"header": { "key": "DataContent","message_type": "MQTT","source_id": "Line1"},)"
    R"("body":{"uri": "Line1","timestamp": [1709294405123456],)"
    R"("dataValues":{"key": "Ch01","value": ["12000.500000"]}}})";

constexpr int64_t T0 = 1709294405123456;

std::string serviceLog() { return testsupport::readFile(LoggerUtils::getInstance()->filePath()); }

Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << " in " << text.substr(0, 400);
    return value;
}

ChannelDescription channel(const std::string& key) {
    ChannelDescription c;
    c.setChannelKey(key);
    c.setChannelDescription("Spindle speed");
    c.setChannelType("double");
    c.setChannelAxis("X");
    c.setChannelName("Speed");
    c.setChannelUnit("rpm");
    c.setChannelSource("OPC");
    c.setChannelMinVal(0);
    c.setChannelMaxVal(24000);
    return c;
}

// Sample s of a packet whose values are all numeric.
DataSample numericSample(int channels, int64_t stamp, double value) {
    DataSample sample(channels);
    sample.fill(value);
    sample.setUnixTimeStamp(stamp);
    return sample;
}

// Source Line1 (index 0, 10 Hz) in a registry of its own, its description, and a shutdown
// engine that only this test triggers.
class MQTTHelperTest : public testing::Test {
  protected:
    void SetUp() override {
        registry.addSource(sourceName, "", "OPC", 10, "", 0, false);
        description = std::make_unique<GenericDataDescription>(0, &registry);
    }

    void addChannels(int count) {
        for (int c = 0; c < count; ++c) {
            description->pushChannel(channel("Ch" + std::to_string(c)));
        }
    }

    std::unique_ptr<qarvMultithreadedMQTTHelper> makeBuilder() {
        int index = 0;
        return std::make_unique<qarvMultithreadedMQTTHelper>(description.get(), index, &registry,
                                                             &shutdown);
    }

    // Collects `count` per-channel messages of channel c as the writer's publishing thread does.
    static std::vector<std::string> collect(qarvMultithreadedMQTTHelper& builder, int c,
                                            size_t count) {
        std::vector<std::string> messages;
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
            builder.waitForResults(100ms);
            for (std::string m = builder.getResultForPublishing(c); !m.empty();
                 m = builder.getResultForPublishing(c)) {
                messages.push_back(std::move(m));
            }
        }
        return messages;
    }

    std::string sourceName = "Line1";
    RuntimeTests diagnosis;
    VantrelMetaInformation registry{&diagnosis};
    ShutdownEngine shutdown;
    std::unique_ptr<GenericDataDescription> description;
};

}  // namespace

// ---- The message formats ------------------------------------------------------------------

TEST_F(MQTTHelperTest, MessagesAreByteForByteTheDocumentedExamples) {
    description->pushChannel(channel("Ch01"));
    auto builder = makeBuilder();
    EXPECT_EQ(builder->getJSONDataDescription(), DESCRIPTION_EXAMPLE);

    std::vector<DataSample> packet = {numericSample(1, T0, 12000.5),
                                      numericSample(1, T0 + 100000, 12001)};
    EXPECT_EQ(builder->getHeader() + builder->createBodyNode(packet, 0), ALL_CHANNEL_EXAMPLE);

    std::vector<std::string> values = {"12000.500000"};
    std::vector<int64_t> stamps = {T0};
    int c = 0;
    EXPECT_EQ(builder->getJSONDataContent(values, stamps, c), PER_CHANNEL_EXAMPLE);

    std::vector<DataSample> one = {numericSample(1, T0, 12000.5)};
    EXPECT_EQ(builder->createChannelMessages(one), std::vector<std::string>{PER_CHANNEL_EXAMPLE});
    EXPECT_EQ(builder->createChannelMessages(one, true),
              std::vector<std::string>{PER_CHANNEL_EXAMPLE});
    builder->pushDataForProcessing(one);
    EXPECT_EQ(collect(*builder, 0, 1), std::vector<std::string>{PER_CHANNEL_EXAMPLE});

    // The description message is the one of construction time.
    description->pushChannel(channel("Ch02"));
    EXPECT_EQ(builder->getJSONDataDescription(), DESCRIPTION_EXAMPLE);
}

TEST_F(MQTTHelperTest, NoChannels) {
    auto builder = makeBuilder();
    EXPECT_EQ(
        builder->getJSONDataDescription(),
        R"({"header": { "key": "DataDescription","message_type": "MQTT","source_id": "Line1"},)"
        R"("body":{"uri": "Line1","normalizationOfTimeToSec": 0.000001,)"
        R"("channelDescriptions": [],"frequency": 10}})");
    std::vector<DataSample> packet = {DataSample(0)};
    packet[0].setUnixTimeStamp(7);
    EXPECT_EQ(builder->createBodyNode(packet, 0),
              R"("body":{"uri": "Line1","source": "Line1","timestamp": [7],"dataValues":[]}})");
    builder->pushDataForProcessing(packet);
    EXPECT_FALSE(builder->waitForResults(20ms));
    EXPECT_GE(builder->renderingWorkerCount(), 1);
}

TEST_F(MQTTHelperTest, ValueFormatsOfBothContentMessages) {
    const struct {
        bool text;
        double number;
        const char* textValue;
        const char* allChannel;
        const char* perChannel;
    } cases[] = {
        {false, 0.1, "", "0.10000000000000001", "0.100000"},
        {false, 2.0, "", "2", "2.000000"},
        {false, -0.5, "", "-0.5", "-0.500000"},
        {false, 1e-7, "", "9.9999999999999995e-08", "0.000000"},
        {false, 1e20, "", "1e+20", "100000000000000000000.000000"},
        {false, std::numeric_limits<double>::quiet_NaN(), "", "nan", "nan"},
        {false, -std::numeric_limits<double>::infinity(), "", "-inf", "-inf"},
        {true, 0, "on", "on", "on"},
        {true, 0, "", "", ""},
    };
    description->pushChannel(channel("Ch01"));
    auto builder = makeBuilder();
    for (const auto& c : cases) {
        // A packet of one sample: one timestamp without separator.
        std::vector<DataSample> packet = {DataSample(1)};
        packet[0].setUnixTimeStamp(T0);
        if (c.text) {
            packet[0].setValue(0, c.textValue);
        } else {
            packet[0].setValue(0, c.number);
        }
        EXPECT_EQ(
            builder->createBodyNode(packet, 0),
            std::string(R"("body":{"uri": "Line1","source": "Line1",)") +
                R"("timestamp": [1709294405123456],"dataValues":[{ "key": "Ch01", "value": [")" +
                c.allChannel + R"("]}]}})");
        builder->pushDataForProcessing(packet);
        const std::vector<std::string> messages = collect(*builder, 0, 1);
        ASSERT_EQ(messages.size(), 1u) << c.allChannel;
        EXPECT_NE(messages[0].find(std::string(R"("value": [")") + c.perChannel + R"("]}}})"),
                  std::string::npos)
            << messages[0];
    }
}

TEST_F(MQTTHelperTest, TextsAreEscapedIntoValidJson) {
    sourceName = "Li\"ne\\1";
    registry.addSource(sourceName, "", "OPC", 10, "", 1, false);
    description = std::make_unique<GenericDataDescription>(1, &registry);
    ChannelDescription c = channel("k\"ey\x01");
    c.setChannelName("tab\there");
    c.setChannelUnit("back\\slash");
    c.setChannelDescription("line\nbreak");
    description->pushChannel(c);
    int index = 1;
    qarvMultithreadedMQTTHelper builder(description.get(), index, &registry, &shutdown);

    const Json::Value dd = parseJson(builder.getJSONDataDescription());
    EXPECT_EQ(dd["header"]["source_id"].asString(), sourceName);
    EXPECT_EQ(dd["body"]["uri"].asString(), sourceName);
    const Json::Value& ch = dd["body"]["channelDescriptions"][0];
    EXPECT_EQ(ch["key"].asString(), "k\"ey\x01");
    EXPECT_EQ(ch["name"].asString(), "tab\there");
    EXPECT_EQ(ch["unit"].asString(), "back\\slash");
    EXPECT_EQ(ch["path"].asString(), "line\nbreak");
    EXPECT_EQ(ch["max"].asDouble(), 24000.0);

    const std::string value = "say \"on\"\\\r\n";
    std::vector<DataSample> packet = {DataSample(1), DataSample(1)};
    packet[0].setValue(0, value);
    packet[1].setValue(0, 0.25);
    const Json::Value all = parseJson(builder.getHeader() + builder.createBodyNode(packet, 1));
    EXPECT_EQ(all["body"]["source"].asString(), sourceName);
    EXPECT_EQ(all["body"]["dataValues"][0]["key"].asString(), "k\"ey\x01");
    EXPECT_EQ(all["body"]["dataValues"][0]["value"][0].asString(), value);
    EXPECT_EQ(all["body"]["dataValues"][0]["value"][1].asString(), "0.25");

    builder.pushDataForProcessing(packet);
    const std::vector<std::string> messages = collect(builder, 0, 1);
    ASSERT_EQ(messages.size(), 1u);
    const Json::Value one = parseJson(messages[0]);
    EXPECT_EQ(one["header"]["source_id"].asString(), sourceName);
    EXPECT_EQ(one["body"]["dataValues"]["key"].asString(), "k\"ey\x01");
    EXPECT_EQ(one["body"]["dataValues"]["value"][0].asString(), value);
    EXPECT_EQ(one["body"]["dataValues"]["value"][1].asString(), "0.250000");
}

// ---- All-channel rendering ----------------------------------------------------------------

TEST_F(MQTTHelperTest, ParallelRenderingKeepsChannelsAndValuesExact) {
    constexpr int CHANNELS = 9;
    addChannels(CHANNELS);
    auto builder = makeBuilder();
    // A large packet, then a small one: nothing of the first may leak into the second.
    for (const int samples : {3000, 2}) {
        std::vector<DataSample> packet;
        for (int s = 0; s < samples; ++s) {
            DataSample sample(CHANNELS);
            for (int c = 0; c < CHANNELS; ++c) {
                if (c == 4) {
                    sample.setValue(c, "t" + std::to_string(s));
                } else {
                    sample.setValue(c, (s + 1) / (c + 3.0) * 1e-3);
                }
            }
            sample.setUnixTimeStamp(T0 + s);
            packet.push_back(sample);
        }
        // The per-channel messages of the same packet, rendered in parallel too.
        const std::vector<std::string> messages = builder->createChannelMessages(packet);
        ASSERT_EQ(messages.size(), static_cast<size_t>(CHANNELS));
        for (int c = 0; c < CHANNELS; ++c) {
            std::vector<std::string> values;
            std::vector<int64_t> stamps;
            for (const DataSample& sample : packet) {
                values.push_back(c == 4 ? sample.getStringValue(c)
                                        : jsontext::fixed6(sample.getDoubleValue(c)));
                stamps.push_back(sample.getUnixTimeStamp());
            }
            int channelIndex = c;
            EXPECT_EQ(messages[static_cast<size_t>(c)],
                      builder->getJSONDataContent(values, stamps, channelIndex));
        }
        const Json::Value body = parseJson("{" + builder->createBodyNode(packet, 0))["body"];
        ASSERT_EQ(body["timestamp"].size(), static_cast<unsigned>(samples));
        EXPECT_EQ(body["timestamp"][samples - 1].asInt64(), T0 + samples - 1);
        ASSERT_EQ(body["dataValues"].size(), static_cast<unsigned>(CHANNELS));
        for (int c = 0; c < CHANNELS; ++c) {
            const Json::Value& object = body["dataValues"][c];
            EXPECT_EQ(object["key"].asString(), "Ch" + std::to_string(c));
            ASSERT_EQ(object["value"].size(), static_cast<unsigned>(samples));
            for (int s = 0; s < samples; ++s) {
                const std::string text = object["value"][s].asString();
                if (c == 4) {
                    EXPECT_EQ(text, "t" + std::to_string(s));
                } else {
                    // Seventeen digits bring back the very same double.
                    EXPECT_EQ(std::stod(text), packet[static_cast<size_t>(s)].getDoubleValue(c))
                        << text;
                }
            }
        }
    }
}

// ---- Per-channel path ---------------------------------------------------------------------

// Packet p carries p + 1 samples; timestamp and value both encode packet, sample and channel,
// so a message that mixes packets or pairs a value with another sample's time shows.
TEST_F(MQTTHelperTest, PacketsPushedBackToBackArriveInOrderAndPaired) {
    for (const int channels : {3, 200}) {
        description->clearChannels();
        addChannels(channels);
        auto builder = makeBuilder();
        EXPECT_LE(builder->renderingWorkerCount() + builder->perChannelWorkerCount(),
                  2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        const int packets =
            static_cast<int>(qarvMultithreadedMQTTHelper::MAX_WAITING_MESSAGES_PER_CHANNEL);
        for (int p = 0; p < packets; ++p) {
            std::vector<DataSample> packet;
            for (int s = 0; s <= p; ++s) {
                DataSample sample(channels);
                for (int c = 0; c < channels; ++c) sample.setValue(c, p * 100 + s + c * 0.5);
                sample.setUnixTimeStamp(p * 100 + s);
                packet.push_back(sample);
            }
            builder->pushDataForProcessing(packet);
        }
        for (int c = 0; c < channels; ++c) {
            const std::vector<std::string> messages =
                collect(*builder, c, static_cast<size_t>(packets));
            ASSERT_EQ(messages.size(), static_cast<size_t>(packets)) << "channel " << c;
            for (int p = 0; p < packets; ++p) {
                const Json::Value body = parseJson(messages[static_cast<size_t>(p)])["body"];
                const Json::Value& stamps = body["timestamp"];
                const Json::Value& values = body["dataValues"]["value"];
                EXPECT_EQ(body["dataValues"]["key"].asString(), "Ch" + std::to_string(c));
                ASSERT_EQ(stamps.size(), static_cast<unsigned>(p + 1));
                ASSERT_EQ(values.size(), stamps.size());
                for (int s = 0; s <= p; ++s) {
                    EXPECT_EQ(stamps[s].asInt64(), p * 100 + s);
                    EXPECT_EQ(values[s].asString(), jsontext::fixed6(p * 100 + s + c * 0.5));
                }
            }
            EXPECT_EQ(builder->getResultForPublishing(c), "");
        }
        EXPECT_EQ(builder->droppedMessages(), 0u);
    }
}

// The publishing thread runs beside the pushes, as in the writer.
TEST_F(MQTTHelperTest, PublisherCollectsWhilePacketsArrive) {
    constexpr int CHANNELS = 200;
    constexpr int PACKETS = 8;
    addChannels(CHANNELS);
    auto builder = makeBuilder();
    std::vector<std::vector<std::string>> received(CHANNELS);
    std::thread publisher([&] {
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        size_t total = 0;
        while (total < size_t{CHANNELS * PACKETS} && std::chrono::steady_clock::now() < deadline) {
            if (!builder->waitForResults(100ms)) continue;
            for (int c = 0; c < CHANNELS; ++c) {
                for (std::string m = builder->getResultForPublishing(c); !m.empty();
                     m = builder->getResultForPublishing(c)) {
                    received[static_cast<size_t>(c)].push_back(std::move(m));
                    ++total;
                }
            }
        }
    });
    for (int p = 0; p < PACKETS; ++p) {
        std::vector<DataSample> packet(5, numericSample(CHANNELS, p, p));
        builder->pushDataForProcessing(packet);
    }
    publisher.join();
    for (int c = 0; c < CHANNELS; ++c) {
        const auto& messages = received[static_cast<size_t>(c)];
        ASSERT_EQ(messages.size(), static_cast<size_t>(PACKETS)) << "channel " << c;
        for (int p = 0; p < PACKETS; ++p) {
            const std::string stamp = std::to_string(p);
            EXPECT_NE(messages[static_cast<size_t>(p)].find("\"timestamp\": [" + stamp + "," +
                                                            stamp + "," + stamp + "," + stamp +
                                                            "," + stamp + "]"),
                      std::string::npos);
        }
    }
}

TEST_F(MQTTHelperTest, ResultIsTakenOnce) {
    addChannels(2);
    auto builder = makeBuilder();
    std::vector<DataSample> packet = {numericSample(2, T0, 1)};
    builder->pushDataForProcessing(packet);
    ASSERT_EQ(collect(*builder, 1, 1).size(), 1u);
    EXPECT_EQ(builder->getResultForPublishing(1), "");
    EXPECT_EQ(collect(*builder, 0, 1).size(), 1u);
    EXPECT_EQ(builder->getResultForPublishing(0), "");
    EXPECT_EQ(builder->getResultForPublishing(2), "");
    EXPECT_EQ(builder->getResultForPublishing(-1), "");
    EXPECT_FALSE(builder->waitForResults(10ms));
}

TEST_F(MQTTHelperTest, PublisherTooFarBehindLosesTheOldestMessages) {
    addChannels(1);
    auto builder = makeBuilder();
    const int packets =
        static_cast<int>(qarvMultithreadedMQTTHelper::MAX_WAITING_MESSAGES_PER_CHANNEL) + 2;
    for (int p = 0; p < packets; ++p) {
        std::vector<DataSample> packet = {numericSample(1, p, p)};
        builder->pushDataForProcessing(packet);
    }
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (builder->droppedMessages() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(builder->droppedMessages(), 2u);
    const std::vector<std::string> messages = collect(*builder, 0, 10);
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_NE(messages.front().find("\"timestamp\": [2]"), std::string::npos);
    EXPECT_NE(messages.back().find("\"timestamp\": [11]"), std::string::npos);
    EXPECT_NE(serviceLog().find("the oldest messages are dropped"), std::string::npos);
}

TEST_F(MQTTHelperTest, InconsistentInputGivesNoMessageAndIsLogged) {
    addChannels(1);
    auto builder = makeBuilder();
    std::vector<std::string> values = {"1", "2", "3"};
    std::vector<int64_t> stamps = {1, 2};
    int c = 0;
    EXPECT_EQ(builder->getJSONDataContent(values, stamps, c), "");
    EXPECT_NE(serviceLog().find("MQTT sink 0 published message has inconsistencies for channel 0 "
                                ": values.size() != timeStamps.size() , that is 3 != 2."),
              std::string::npos);
    c = 1;
    stamps.push_back(3);
    EXPECT_EQ(builder->getJSONDataContent(values, stamps, c), "");
}

// ---- Stopping, shutdown and fatal input ---------------------------------------------------

TEST_F(MQTTHelperTest, NothingIsRenderedOnceShutdownIsReported) {
    addChannels(3);
    auto builder = makeBuilder();
    std::vector<DataSample> packet = {numericSample(3, T0, 1)};
    ASSERT_NE(builder->createBodyNode(packet, 0), "");
    shutdown.triggerShutdown();
    EXPECT_EQ(builder->createBodyNode(packet, 0), "");
    EXPECT_TRUE(builder->createChannelMessages(packet).empty());
    EXPECT_EQ(builder->createChannelMessages(packet, true).size(), 3u);  // the stop's last packet
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(builder->waitForResults(DEADLINE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, DEADLINE / 2);
}

TEST_F(MQTTHelperTest, ShutdownDuringALargePacketEndsTheWait) {
    addChannels(50);
    auto builder = makeBuilder();
    std::vector<DataSample> packet(20000, numericSample(50, T0, 0.1));
    std::string body = "unset";
    std::thread caller([&] { body = builder->createBodyNode(packet, 0); });
    // Most likely lands in the middle of the render; the outcome is checked either way.
    std::this_thread::sleep_for(10ms);
    shutdown.triggerShutdown();
    caller.join();
    // Either the render finished first, or the caller gave up without a body.
    if (!body.empty()) {
        EXPECT_EQ(body.substr(body.size() - 3), "]}}");
    }
}

TEST_F(MQTTHelperTest, StopJoinAndDestructionNeverHang) {
    addChannels(200);
    auto builder = makeBuilder();
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(builder->waitForResults(DEADLINE));
        EXPECT_LT(std::chrono::steady_clock::now() - start, DEADLINE / 2);
    });
    builder->stop();
    waiter.join();
    builder->joinJsonProcessingWorkerThreads();
    EXPECT_NE(serviceLog().find("The json processing worker thread 0 has completed execution and "
                                "joined the processing thread for MQTT sink 0."),
              std::string::npos);
    builder->joinJsonProcessingWorkerThreads();
    EXPECT_NE(serviceLog().find("The json processing worker thread 0 has returned as a nullptr "
                                "and joined the processing thread for MQTT sink 0."),
              std::string::npos);

    // After stop the per-channel path takes nothing more; rendering still works.
    std::vector<DataSample> packet(50, numericSample(200, T0, 3));
    builder->pushDataForProcessing(packet);
    EXPECT_FALSE(builder->waitForResults(20ms));
    EXPECT_NE(builder->createBodyNode(packet, 0), "");
    builder.reset();
    EXPECT_NE(serviceLog().find("qarvMultithreadedMQTTHelper::~qarvMultithreadedMQTTHelper()"),
              std::string::npos);

    // Destroyed with work still pending and without stop().
    auto busy = makeBuilder();
    for (int p = 0; p < 5; ++p) busy->pushDataForProcessing(packet);
    busy.reset();
}

TEST_F(MQTTHelperTest, SampleWithTooFewValuesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    addChannels(3);
    // The child runs this test body again, so the file lies in the layout that both share.
    const std::string logPath = LoggerUtils::getInstance()->filePath();
    const std::string out = logPath.substr(0, logPath.rfind('/')) + "/mqtt-helper-stdout.txt";
    std::vector<DataSample> packet = {numericSample(3, T0, 1), numericSample(2, T0, 1)};
    const auto redirected = [&out] {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
    };
    EXPECT_EXIT(
        {
            redirected();
            makeBuilder()->createBodyNode(packet, 0);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(testsupport::readFile(out), "Array index 2 out of bound in DataSample[], exiting\n");
    EXPECT_EXIT(
        {
            redirected();
            makeBuilder()->pushDataForProcessing(packet);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(testsupport::readFile(out), "Array index 2 out of bound in DataSample[], exiting\n");
}
