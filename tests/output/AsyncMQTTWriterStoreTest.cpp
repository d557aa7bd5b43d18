// The writer's use of its store: the description each stored packet goes out under, the folder
// of each source, and the warning when the store cannot be used as configured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "output/AsyncMQTTWriter.h"
#include "output/MqttTestSupport.h"
#include "output/StoreFolderName.h"
#include "support/EarlierStoreRecord.h"
#include "support/MosquittoBroker.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::waitUntil;
namespace fs = std::filesystem;

namespace {

class MqttWriterStoreTest : public testing::Test, public MqttSourceFixture {
  protected:
    testsupport::TempDir storeRoot{"vantrel-store"};

    std::unique_ptr<AsyncMQTTWriter> startWriter(MqttWriterSettings settings, int index = 0) {
        if (settings.storeDirectory.empty()) settings.storeDirectory = storeRoot.path();
        auto writer =
            std::make_unique<AsyncMQTTWriter>(index, description.get(), std::move(settings),
                                              Services{&registry, &diagnosis, &shutdown});
        writer->start();
        return writer;
    }

    void feed(AsyncMQTTWriter& writer, int count, int packetSize, int first = 0) {
        for (int i = first; i < first + count; ++i) {
            DataSample s = sample(START_MICROS + i * 100000, 1.0 + i);
            writer.dataInput(s, packetSize);
        }
    }

    // With the broker away, `count` samples of one channel go to the store; then the
    // description gains a second channel and the broker comes back.
    void storeOneChannelThenAddASecond(MosquittoBroker& broker, const MqttWriterSettings& settings,
                                       int count, int packetSize) {
        description->pushChannel(channel("Ch01"));
        broker.stop();
        {
            auto writer = startWriter(settings);
            feed(*writer, count, packetSize);
            writer->stop();
        }
        description->pushChannel(channel("Ch02", "Feed"));
        broker.start();
    }

    static std::string logText() {
        return testsupport::readFile(LoggerUtils::getInstance()->filePath());
    }
};

}  // namespace

// Packets kept over a restart with another channel list go out after the description they were
// built under; the packets of the new run after the new one, which is the retained one at the
// end.
TEST_F(MqttWriterStoreTest, StoredPacketsGoOutUnderTheirOwnDescription) {
    MosquittoBroker broker;
    MqttWriterSettings settings;
    settings.address = broker.address();
    int packetSize = 10;
    storeOneChannelThenAddASecond(broker, settings, 20, packetSize);
    MqttSubscriber live(broker, "vantrel/Line1/#");
    auto writer = startWriter(settings);
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 2));
    feed(*writer, 10, packetSize, 20);
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 3));

    // Per data message, the number of channels of the description before it.
    std::vector<std::pair<size_t, size_t>> described;  // description's channels, data's channels
    size_t channels = 0;
    for (const auto& m : live.messages()) {
        if (m.topic != "vantrel/Line1/dd" && m.topic != "vantrel/Line1/dc/all") continue;
        Json::Value document;
        std::istringstream(m.payload) >> document;
        if (m.topic == "vantrel/Line1/dd") {
            channels = document["body"]["channelDescriptions"].size();
        } else if (m.topic == "vantrel/Line1/dc/all") {
            described.emplace_back(channels, document["body"]["dataValues"].size());
        }
    }
    EXPECT_EQ(described, (std::vector<std::pair<size_t, size_t>>{{1, 1}, {1, 1}, {2, 2}}));

    EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 30s));
    MqttSubscriber late(broker, "vantrel/Line1/dd");
    ASSERT_TRUE(late.waitForMessages("vantrel/Line1/dd", 1));
    Json::Value retained;
    std::istringstream(late.messagesOn("vantrel/Line1/dd").back().payload) >> retained;
    EXPECT_EQ(retained["body"]["channelDescriptions"].size(), 2u);
}

// Nothing new is stored meanwhile: once the old packets are out, the current description is
// the retained one again.
TEST_F(MqttWriterStoreTest, TheCurrentDescriptionIsRetainedOnceOldPacketsAreOut) {
    MosquittoBroker broker;
    MqttWriterSettings settings;
    settings.address = broker.address();
    int packetSize = 10;
    storeOneChannelThenAddASecond(broker, settings, 10, packetSize);
    MqttSubscriber live(broker, "vantrel/Line1/dd");
    auto writer = startWriter(settings);
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dd", 2)) << "the old one, then the current";
    Json::Value last;
    std::istringstream(live.messagesOn("vantrel/Line1/dd").back().payload) >> last;
    EXPECT_EQ(last["body"]["channelDescriptions"].size(), 2u);
}

// A packet an earlier version stored kept no description: it goes out after the current one,
// its message unchanged, and then leaves the store.
TEST_F(MqttWriterStoreTest, APacketOfAnEarlierVersionGoesOutUnderTheCurrentDescription) {
    MosquittoBroker broker;
    description->pushChannel(channel("Ch01"));
    const std::string folder = storeRoot.path() + "/" + StoreFolderName::forSource("Line1");
    fs::create_directories(folder);
    StoredPacket earlier;
    earlier.samples = 3;
    earlier.firstTimestamp = START_MICROS;
    earlier.messages.emplace_back("vantrel/Line1/dc/all", R"({"earlier": "packet"})");
    std::ofstream(folder + "/0000000000000001.seg", std::ios::binary)
        << testsupport::earlierFormRecord(earlier);
    std::ofstream(folder + "/cursor") << "1 0\n";

    MqttSubscriber live(broker, "vantrel/Line1/#");
    MqttWriterSettings settings;
    settings.address = broker.address();
    auto writer = startWriter(settings);
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1));
    std::vector<std::string> topics;
    for (const auto& m : live.messages()) {
        if (m.topic == "vantrel/Line1/dd" || m.topic == "vantrel/Line1/dc/all") {
            topics.push_back(m.topic);
        }
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"vantrel/Line1/dd", "vantrel/Line1/dc/all"}));
    Json::Value current;
    std::istringstream(live.messagesOn("vantrel/Line1/dd").front().payload) >> current;
    EXPECT_EQ(current["body"]["channelDescriptions"].size(), 1u);
    EXPECT_EQ(live.messagesOn("vantrel/Line1/dc/all").front().payload, R"({"earlier": "packet"})");
    EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 30s));
}

// "Line/1" and "Line_1" have folders of their own; the folder an earlier version gave "Line_1"
// is taken over with what it holds.
TEST_F(MqttWriterStoreTest, SourcesWhoseNamesCleanAlikeKeepFoldersOfTheirOwn) {
    registry.addSource("Line/1", "", "OPC", 10, "", 0, false);
    registry.addSource("Line_1", "", "OPC", 10, "", 0, false);
    EXPECT_NE(StoreFolderName::forSource("Line/1"), StoreFolderName::forSource("Line_1"));
    EXPECT_EQ(StoreFolderName::earlierForm("Line/1"), "Line_1");
    EXPECT_EQ(StoreFolderName::earlierForm(".."), "_..");

    const std::string earlier = storeRoot.path() + "/Line_1";
    fs::create_directories(earlier);
    std::ofstream(earlier + "/0000000000000001.seg") << std::string(100, 'x');

    description->pushChannel(channel("Ch01"));
    MqttWriterSettings settings;
    settings.address = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    auto slash = startWriter(settings, 1);
    auto underscore = startWriter(settings, 2);
    EXPECT_EQ(slash->storeFolder(), storeRoot.path() + "/" + StoreFolderName::forSource("Line/1"));
    EXPECT_EQ(underscore->storeFolder(),
              storeRoot.path() + "/" + StoreFolderName::forSource("Line_1"));
    EXPECT_NE(slash->storeFolder(), underscore->storeFolder());
    // The earlier folder went to the first writer that found it.
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_TRUE(fs::exists(slash->storeFolder() + "/0000000000000001.seg.damaged"))
        << "what cannot be read is kept aside";
    const std::string log = logText();
    EXPECT_EQ(log.find(underscore->storeFolder() + " cannot be used"), std::string::npos);
    EXPECT_EQ(log.find(slash->storeFolder() + " cannot be used"), std::string::npos);
}

TEST_F(MqttWriterStoreTest, AStoreThatCannotBeUsedRaisesAWarning) {
    description->pushChannel(channel("Ch01"));
    testsupport::TempDir other("vantrel-store-file");
    const std::string file = other.path() + "/not-a-folder";
    std::ofstream(file) << "a file where the store's folder should be";
    MqttWriterSettings settings;
    settings.address = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    settings.storeDirectory = file;
    auto writer = startWriter(settings);
    ASSERT_TRUE(waitUntil([&] { return active(diagnosis::MQTT_STORE_DEGRADED); }, 10s));
    const auto m = message(diagnosis::MQTT_STORE_DEGRADED);
    EXPECT_NE((*m)["messageForUI"].asString().find("cannot be used; packets that cannot be "
                                                   "published are kept in memory only"),
              std::string::npos)
        << (*m)["messageForUI"].asString();
}
