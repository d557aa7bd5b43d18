/*
 * Tests the MQTT message builder of a source: the data-description message, the all-channel
 * content message of a packet, and one content message per channel, rendered either by worker
 * threads or on the caller's thread. The fixture registers one source and its description and
 * hands the builder the registry and a shutdown engine through Services. A builder takes its
 * description when it is made, so tests that change the channels make a new builder. The tests
 * check exact texts, escaping, that parallel rendering keeps every value with its channel and
 * sample, and how stop, shutdown and join end the workers.
 */
#include "output/qarvMultithreadedMQTTHelper.h"

#include <gtest/gtest.h>
#include <json/json.h>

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

// Expected texts for one channel Ch01 and a two-sample packet; the builder must produce them byte
// for byte, spacing included.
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
// The per-channel form writes six fixed decimals where the all-channel form writes seventeen
// significant digits with trailing zeros dropped.
const char* const PER_CHANNEL_EXAMPLE =
    R"({"header": { "key": "DataContent","message_type": "MQTT","source_id": "Line1"},)"
    R"("body":{"uri": "Line1","timestamp": [1709294405123456],)"
    R"("dataValues":{"key": "Ch01","value": ["12000.500000"]}}})";

constexpr int64_t T0 = 1709294405123456;

// Reads the whole service log file so tests can look for the lines the builder writes.
std::string serviceLog() { return testsupport::readFile(LoggerUtils::getInstance()->filePath()); }

Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    // Strict mode makes any malformed output fail the expectation instead of being read leniently.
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
        // The sixth argument matches the index the description is built for: 0 here, and 1 in the
        // escaping test.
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
        return std::make_unique<qarvMultithreadedMQTTHelper>(
            description.get(), index, Services{&registry, nullptr, &shutdown});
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
    // The stop-time all-channel call renders the same text.
    EXPECT_EQ(builder->createAllChannelMessage(packet, 0), ALL_CHANNEL_EXAMPLE);
    EXPECT_EQ(builder->createAllChannelMessageAtStop(packet, 0), ALL_CHANNEL_EXAMPLE);

    std::vector<DataSample> one = {numericSample(1, T0, 12000.5)};
    // With true as second argument, the per-channel messages come out the same.
    EXPECT_EQ(builder->createChannelMessages(one), std::vector<std::string>{PER_CHANNEL_EXAMPLE});
    EXPECT_EQ(builder->createChannelMessages(one, true),
              std::vector<std::string>{PER_CHANNEL_EXAMPLE});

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
    // A packet of one sample with no channels: the timestamp is still written, and dataValues is
    // an empty array.
    std::vector<DataSample> packet = {DataSample(0)};
    packet[0].setUnixTimeStamp(7);
    EXPECT_EQ(builder->createAllChannelMessage(packet, 0),
              builder->getHeader() +
                  R"("body":{"uri": "Line1","source": "Line1","timestamp": [7],"dataValues":[]}})");
    // With no channels there are no per-channel messages.
    EXPECT_TRUE(builder->createChannelMessages(packet).empty());
    // Even then at least one rendering worker exists.
    EXPECT_GE(builder->renderingWorkerCount(), 1);
}

TEST_F(MQTTHelperTest, ValueFormatsOfBothContentMessages) {
    // All-channel values use seventeen significant digits with trailing zeros dropped, so 0.1
    // shows its binary error and 1e-7 gets an exponent; per-channel values use six fixed decimals,
    // which turns 1e-7 into 0.000000. NaN and negative infinity appear as nan and -inf in both
    // forms, and text values are copied as they are, an empty one included.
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
            builder->createAllChannelMessage(packet, 0),
            builder->getHeader() + R"("body":{"uri": "Line1","source": "Line1",)" +
                R"("timestamp": [1709294405123456],"dataValues":[{ "key": "Ch01", "value": [")" +
                c.allChannel + R"("]}]}})");
        const std::vector<std::string> messages = builder->createChannelMessages(packet);
        ASSERT_EQ(messages.size(), 1u) << c.allChannel;
        EXPECT_NE(messages[0].find(std::string(R"("value": [")") + c.perChannel + R"("]}}})"),
                  std::string::npos)
            << messages[0];
    }
}

TEST_F(MQTTHelperTest, TextsAreEscapedIntoValidJson) {
    // A second source at index 1 puts quotes, backslashes and control characters into every text
    // the messages carry.
    sourceName = "Li\"ne\\1";
    registry.addSource(sourceName, "", "OPC", 10, "", 1, false);
    description = std::make_unique<GenericDataDescription>(1, &registry);
    ChannelDescription c = channel("k\"ey\x01");
    c.setChannelName("tab\there");
    c.setChannelUnit("back\\slash");
    c.setChannelDescription("line\nbreak");
    description->pushChannel(c);
    int index = 1;
    qarvMultithreadedMQTTHelper builder(description.get(), index,
                                        Services{&registry, nullptr, &shutdown});

    // Parsing in strict mode and comparing the decoded strings checks that each text was escaped
    // and comes back unchanged.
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
    const Json::Value all = parseJson(builder.createAllChannelMessage(packet, 1));
    EXPECT_EQ(all["body"]["source"].asString(), sourceName);
    EXPECT_EQ(all["body"]["dataValues"][0]["key"].asString(), "k\"ey\x01");
    EXPECT_EQ(all["body"]["dataValues"][0]["value"][0].asString(), value);
    // 0.25 is exact in binary, so the all-channel form writes 0.25 while the per-channel form
    // writes 0.250000.
    EXPECT_EQ(all["body"]["dataValues"][0]["value"][1].asString(), "0.25");

    const std::vector<std::string> messages = builder.createChannelMessages(packet);
    ASSERT_EQ(messages.size(), 1u);
    const Json::Value one = parseJson(messages[0]);
    EXPECT_EQ(one["header"]["source_id"].asString(), sourceName);
    EXPECT_EQ(one["body"]["dataValues"]["key"].asString(), "k\"ey\x01");
    EXPECT_EQ(one["body"]["dataValues"]["value"][0].asString(), value);
    EXPECT_EQ(one["body"]["dataValues"]["value"][1].asString(), "0.250000");
}

// ---- All-channel rendering ----------------------------------------------------------------

// Timestamp and value both encode the sample and the channel, so a message that mixes channels
// or pairs a value with another sample's time shows. Many channels are claimed in blocks.
TEST_F(MQTTHelperTest, ParallelRenderingKeepsChannelsAndValuesExact) {
    // Each channel count has a large packet and then a small one; the builder is rebuilt only when
    // the count changes, so the small packet reuses the workers that rendered the large one.
    const struct {
        int channels;
        int samples;
    } cases[] = {{9, 3000}, {9, 2}, {200, 300}, {200, 1}};
    int described = 0;
    auto builder = makeBuilder();
    for (const auto& [channels, samples] : cases) {
        if (channels != described) {
            description->clearChannels();
            addChannels(channels);
            described = channels;
            builder = makeBuilder();
        }
        // A large packet, then a small one: nothing of the first may leak into the second.
        std::vector<DataSample> packet;
        for (int s = 0; s < samples; ++s) {
            DataSample sample(channels);
            for (int c = 0; c < channels; ++c) {
                // Channel 4 holds text tagged with the sample number, and the other channels hold
                // numbers that depend on both sample and channel, so a value in the wrong place
                // shows.
                if (c == 4) {
                    sample.setValue(c, "t" + std::to_string(s));
                } else {
                    // For example, sample 0 of channel 0 holds 1 / 3 × 0.001.
                    sample.setValue(c, (s + 1) / (c + 3.0) * 1e-3);
                }
            }
            sample.setUnixTimeStamp(T0 + s);
            packet.push_back(sample);
        }
        // The per-channel messages, rendered in parallel and on the calling thread alone.
        const std::vector<std::string> messages = builder->createChannelMessages(packet);
        ASSERT_EQ(messages.size(), static_cast<size_t>(channels));
        // Rendering alone on the calling thread must give the identical list.
        EXPECT_EQ(messages, builder->createChannelMessages(packet, true));
        for (int c = 0; c < channels; ++c) {
            const Json::Value body = parseJson(messages[static_cast<size_t>(c)])["body"];
            EXPECT_EQ(body["dataValues"]["key"].asString(), "Ch" + std::to_string(c));
            const Json::Value& stamps = body["timestamp"];
            const Json::Value& values = body["dataValues"]["value"];
            ASSERT_EQ(stamps.size(), static_cast<unsigned>(samples));
            ASSERT_EQ(values.size(), stamps.size());
            for (int s = 0; s < samples; ++s) {
                const DataSample& sample = packet[static_cast<size_t>(s)];
                EXPECT_EQ(stamps[s].asInt64(), T0 + s);
                // Per-channel numbers are compared against jsontext::fixed6, the six-decimal form
                // these messages use.
                EXPECT_EQ(values[s].asString(), c == 4
                                                    ? sample.getStringValue(c)
                                                    : jsontext::fixed6(sample.getDoubleValue(c)));
            }
        }
        const Json::Value body = parseJson(builder->createAllChannelMessage(packet, 0))["body"];
        ASSERT_EQ(body["timestamp"].size(), static_cast<unsigned>(samples));
        EXPECT_EQ(body["timestamp"][samples - 1].asInt64(), T0 + samples - 1);
        ASSERT_EQ(body["dataValues"].size(), static_cast<unsigned>(channels));
        for (int c = 0; c < channels; ++c) {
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

// ---- Stopping, shutdown and fatal input ---------------------------------------------------

TEST_F(MQTTHelperTest, NothingIsRenderedOnceShutdownIsReported) {
    addChannels(3);
    auto builder = makeBuilder();
    std::vector<DataSample> packet = {numericSample(3, T0, 1)};
    // Before shutdown, a rendered message is not empty.
    ASSERT_NE(builder->createAllChannelMessage(packet, 0), "");
    shutdown.triggerShutdown();
    // After shutdown both parallel calls return nothing, while the stop-time per-channel call
    // still renders all three channels.
    EXPECT_EQ(builder->createAllChannelMessage(packet, 0), "");
    EXPECT_TRUE(builder->createChannelMessages(packet).empty());
    EXPECT_EQ(builder->createChannelMessages(packet, true).size(), 3u);  // the stop's last packet
}

TEST_F(MQTTHelperTest, ShutdownDuringALargePacketEndsTheWait) {
    addChannels(50);
    auto builder = makeBuilder();
    // 20000 samples over 50 channels make a render long enough for the shutdown to arrive during
    // it.
    std::vector<DataSample> packet(20000, numericSample(50, T0, 0.1));
    std::string message = "unset";
    std::thread caller([&] { message = builder->createAllChannelMessage(packet, 0); });
    // Most likely lands in the middle of the render; the outcome is checked either way.
    std::this_thread::sleep_for(10ms);
    shutdown.triggerShutdown();
    caller.join();
    // Either the render finished first, or the caller gave up without a message.
    if (!message.empty()) {
        // A message that did finish must be complete, ending in its closing brackets.
        EXPECT_EQ(message.substr(message.size() - 3), "]}}");
    }
}

TEST_F(MQTTHelperTest, StopJoinAndDestructionNeverHang) {
    addChannels(200);
    auto builder = makeBuilder();
    std::vector<DataSample> packet(50, numericSample(200, T0, 3));
    // A render in flight while the workers are told to stop.
    std::thread renderer([&] {
        for (int p = 0; p < 20; ++p) EXPECT_EQ(builder->createChannelMessages(packet).size(), 200u);
    });
    builder->stop();
    renderer.join();
    // The first join logs each worker as joined; a second join finds the workers gone and logs
    // them as null, so a repeated join returns instead of waiting.
    builder->joinJsonProcessingWorkerThreads();
    EXPECT_NE(serviceLog().find("The json processing worker thread 0 has completed execution and "
                                "joined the processing thread for MQTT sink 0."),
              std::string::npos);
    builder->joinJsonProcessingWorkerThreads();
    EXPECT_NE(serviceLog().find("The json processing worker thread 0 has returned as a nullptr "
                                "and joined the processing thread for MQTT sink 0."),
              std::string::npos);

    // After the join the caller renders alone, to the same texts.
    const std::string message = builder->createAllChannelMessage(packet, 0);
    EXPECT_EQ(message, builder->createAllChannelMessageAtStop(packet, 0));
    EXPECT_EQ(builder->createChannelMessages(packet), builder->createChannelMessages(packet, true));
    // Destruction writes the destructor's name to the service log.
    builder.reset();
    EXPECT_NE(serviceLog().find("qarvMultithreadedMQTTHelper::~qarvMultithreadedMQTTHelper()"),
              std::string::npos);

    // Destroyed right after a render and without stop().
    auto busy = makeBuilder();
    EXPECT_NE(busy->createAllChannelMessage(packet, 0), "");
    busy.reset();
}

TEST_F(MQTTHelperTest, SampleWithTooFewValuesEndsTheProcess) {
    // The threadsafe style runs the test body again in the child, so everything the child needs is
    // built again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    addChannels(3);
    // The child runs this test body again, so the file lies in the layout that both share.
    const std::string logPath = LoggerUtils::getInstance()->filePath();
    const std::string out = logPath.substr(0, logPath.rfind('/')) + "/mqtt-helper-stdout.txt";
    // The second sample has only two values for three channels, so reading channel index 2 goes
    // out of bounds.
    std::vector<DataSample> packet = {numericSample(3, T0, 1), numericSample(2, T0, 1)};
    const auto redirected = [&out] {
        // If the redirect fails, the child exits with 3, which the expected exit code 1 rejects.
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
    };
    EXPECT_EXIT(
        {
            redirected();
            makeBuilder()->createAllChannelMessage(packet, 0);
        },
        testing::ExitedWithCode(1), "");
    // The empty stderr pattern matches any output, so the message is checked in the file the child
    // wrote instead.
    EXPECT_EQ(testsupport::readFile(out), "Array index 2 out of bound in DataSample[], exiting\n");
    // The per-channel path reaches the same bound and exits the same way.
    EXPECT_EXIT(
        {
            redirected();
            makeBuilder()->createChannelMessages(packet);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(testsupport::readFile(out), "Array index 2 out of bound in DataSample[], exiting\n");
}
