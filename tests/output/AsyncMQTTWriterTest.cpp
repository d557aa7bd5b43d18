/*
 * Tests drive AsyncMQTTWriter against a broker started per test, or against a free loopback port
 * where nothing listens. Samples go in through dataInput with a packet size, and the tests check
 * four things: what subscribers receive, the writer's unsentSamples count, the diagnosis messages
 * raised or cleared, and lines in the shared log file. Each writer is built with Services holding
 * the fixture's registry, diagnosis and shutdown objects, and its store points at a temporary
 * folder unless the settings name one. Hold times of diagnosis messages are passed by moving the
 * fixture's `now`. Retry and flush timing is stepped through a steady clock that the test moves by
 * hand.
 */
#include "output/AsyncMQTTWriter.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <thread>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "output/MqttTestSupport.h"
#include "output/StoreFolderName.h"
#include "support/MosquittoBroker.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::waitUntil;

namespace {

// The first test compares the whole payload on vantrel/Line1/dd with this text, byte for byte. Any
// change to field order, spacing or number formatting in the writer's output breaks it.
const char* const DESCRIPTION_EXAMPLE =
    R"({"header": { "key": "DataDescription","message_type": "MQTT","source_id": "Line1"},"body":{"uri": "Line1","normalizationOfTimeToSec": 0.000001,"channelDescriptions": [{"key": "Ch01","path": "Spindle speed","type": "double","axis": "X","name": "Speed","unit": "rpm","source": "OPC","min": 0.000000,"max": 24000.000000}],"frequency": 10}})";
// Expected all-channel payload for the two samples of the first test: both timestamps in
// microseconds and both values as strings, with 12001.0 written as "12001".
const char* const ALL_CHANNEL_EXAMPLE =
    R"({"header": { "key": "DataContent","message_type": "MQTT","source_id": "Line1"},"body":{"uri": "Line1","source": "Line1","timestamp": [1709294405123456,1709294405223456],"dataValues":[{ "key": "Ch01", "value": ["12000.5","12001"]}]}})";

// Writers are created in the test body, so each is destroyed before this fixture's members,
// including the clock their steadyNow lambda reads.
class MqttWriterTest : public testing::Test, public MqttSourceFixture {
  protected:
    // Default store root, used only when a test's settings leave storeDirectory empty.
    testsupport::TempDir storeRoot{"vantrel-store"};
    // The writer's steady clock when a test sets onManualClock: it moves only when the test
    // moves it.
    bool onManualClock = false;
    // Atomic because the test thread advances it while the writer's thread reads it through
    // steadyNow. It starts at an arbitrary 1000000 ms.
    std::atomic<int64_t> clockMillis{1000000};

    void advanceClock(std::chrono::milliseconds step) { clockMillis += step.count(); }

    // onManualClock must be set before this call: the clock is installed only at construction. The
    // writer is started before it is returned, so it may begin connecting at once.
    std::unique_ptr<AsyncMQTTWriter> startWriter(MqttWriterSettings settings) {
        if (settings.storeDirectory.empty()) settings.storeDirectory = storeRoot.path();
        Services services{&registry, &diagnosis, &shutdown};
        if (onManualClock) {
            // Each read turns the current millisecond count into a time point. Time stands still
            // between advanceClock calls, however long the test sleeps.
            services.steadyNow = [this] {
                return Services::Clock::time_point(std::chrono::milliseconds(clockMillis.load()));
            };
        }
        auto writer = std::make_unique<AsyncMQTTWriter>(0, description.get(), std::move(settings),
                                                        std::move(services));
        writer->start();
        return writer;
    }

    // allChannel true sends one message per packet on dc/all; false sends one message per channel
    // on dc/<channel key>, as PacketOfFiftyAndPerChannelMode shows.
    MqttWriterSettings settingsFor(const MosquittoBroker& broker, bool allChannel = true) {
        MqttWriterSettings settings;
        settings.address = broker.address();
        settings.allChannel = allChannel;
        return settings;
    }

    // Polls isConnected for up to 30 s; returns false if the connection never comes up in that
    // time.
    static bool waitConnected(AsyncMQTTWriter& writer) {
        return waitUntil([&] { return writer.isConnected(); }, 30s);
    }

    // Sample i is stamped START_MICROS + i * 100000, so samples are 100 ms apart, and it carries
    // the value 1.0 + i. Passing `first` continues the numbering, e.g. feed(w, 5, 10, 25) stamps
    // indices 25 to 29, so later checks can expect one unbroken sequence.
    void feed(AsyncMQTTWriter& writer, int count, int packetSize, int first = 0) {
        for (int i = first; i < first + count; ++i) {
            DataSample s = sample(START_MICROS + i * 100000, 1.0 + i);
            writer.dataInput(s, packetSize);
        }
    }
};

}  // namespace

TEST_F(MqttWriterTest, FullPacketPublishesDescriptionAndAllChannelMessageByteForByte) {
    description->pushChannel(channel("Ch01"));
    MosquittoBroker broker;
    MqttSubscriber live(broker, "vantrel/Line1/#");
    auto writer = startWriter(settingsFor(broker));
    ASSERT_TRUE(waitConnected(*writer));

    // With a packet size of 2, the first sample only waits (unsent 1), and the second completes
    // the packet and triggers the publish.
    int packetSize = 2;
    DataSample first = sample(1709294405123456, 12000.5, 1);
    DataSample second = sample(1709294405223456, 12001, 2);
    writer->dataInput(first, packetSize);
    EXPECT_EQ(writer->unsentSamples(), 1u);
    writer->dataInput(second, packetSize);
    EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 30s));

    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1));
    // Exactly one description before the data: the writer publishes it once, not once per packet.
    ASSERT_EQ(live.messagesOn("vantrel/Line1/dd").size(), 1u);
    EXPECT_EQ(live.messagesOn("vantrel/Line1/dd")[0].payload, DESCRIPTION_EXAMPLE);
    EXPECT_EQ(live.messagesOn("vantrel/Line1/dc/all")[0].payload, ALL_CHANNEL_EXAMPLE);

    // The description stays on the broker for subscribers that come later.
    MqttSubscriber late(broker, "vantrel/Line1/dd");
    ASSERT_TRUE(late.waitForMessages("vantrel/Line1/dd", 1));
    // The late subscriber joins after publication, so it can only receive the description if the
    // broker kept it as retained.
    EXPECT_TRUE(late.messagesOn("vantrel/Line1/dd")[0].retained);
    EXPECT_FALSE(active(diagnosis::MQTT_NOT_CONNECTED_PACKET_WAITING));
}

TEST_F(MqttWriterTest, PacketOfFiftyAndPerChannelMode) {
    for (const char* key : {"Speed", "Temp", "State"}) {
        description->pushChannel(channel(key));
    }
    MosquittoBroker broker;
    MqttSubscriber live(broker, "#");
    {
        auto writer = startWriter(settingsFor(broker, true));
        ASSERT_TRUE(waitConnected(*writer));
        // 49 samples of a 50-sample packet: nothing is published yet, and all 49 count as unsent.
        feed(*writer, 49, 50);
        EXPECT_EQ(writer->unsentSamples(), 49u);
        feed(*writer, 1, 50, 49);
        EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 30s));
        ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1));
        writer->stop();
    }
    {
        auto writer = startWriter(settingsFor(broker, false));
        ASSERT_TRUE(waitConnected(*writer));
        // In per-channel mode one full packet gives three messages, one per channel, each carrying
        // all 50 values and 50 timestamps.
        feed(*writer, 50, 50);
        for (const char* key : {"Speed", "Temp", "State"}) {
            const std::string topic = std::string("vantrel/Line1/dc/") + key;
            ASSERT_TRUE(live.waitForMessages(topic, 1)) << topic;
            Json::Value message;
            std::istringstream(live.messagesOn(topic)[0].payload) >> message;
            EXPECT_EQ(message["body"]["dataValues"]["key"].asString(), key);
            EXPECT_EQ(message["body"]["dataValues"]["value"].size(), 50u);
            EXPECT_EQ(message["body"]["timestamp"].size(), 50u);
        }
        writer->stop();
    }
    // Only the first writer used dc/all. Each of the two writer starts published the description
    // once, which makes two dd messages.
    EXPECT_EQ(live.messagesOn("vantrel/Line1/dc/all").size(), 1u);
    EXPECT_EQ(live.messagesOn("vantrel/Line1/dd").size(), 2u);
}

TEST_F(MqttWriterTest, SamplesHeldWhileTheBrokerIsDownAreDeliveredAfterReconnection) {
    description->pushChannel(channel("Ch01"));
    description->pushChannel(channel("Ch02"));
    // Each mode gets a fresh broker, so messages and retained state from the first pass cannot
    // satisfy the second.
    for (const bool allChannel : {true, false}) {
        SCOPED_TRACE(allChannel ? "all channels" : "per channel");
        const std::string topic = allChannel ? "vantrel/Line1/dc/all" : "vantrel/Line1/dc/Ch02";
        MosquittoBroker broker;
        auto writer = startWriter(settingsFor(broker, allChannel));
        ASSERT_TRUE(waitConnected(*writer));

        broker.stop();
        ASSERT_TRUE(waitUntil([&] { return !writer->isConnected(); }, 30s));
        EXPECT_TRUE(active(diagnosis::MQTT_CONNECTION_LOST));
        feed(*writer, 25, 10);  // two packets, held, and five samples of the next
        EXPECT_EQ(writer->unsentSamples(), 25u);

        broker.start();
        MqttSubscriber live(broker, topic);
        ASSERT_TRUE(waitConnected(*writer));
        // The held packets go out by themselves, oldest first.
        ASSERT_TRUE(live.waitForMessages(topic, 2));
        // 25 samples minus two delivered packets of 10 leaves the five of the incomplete third
        // packet.
        EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 5; }, 30s));
        now += 6000000;  // past the hold time of the connection-lost message
        feed(*writer, 5, 10, 25);
        ASSERT_TRUE(live.waitForMessages(topic, 3));
        std::vector<int64_t> stamps;
        for (const auto& received : live.messagesOn(topic)) {
            Json::Value message;
            std::istringstream(received.payload) >> message;
            for (const auto& t : message["body"]["timestamp"]) stamps.push_back(t.asInt64());
        }
        // 25 held plus 5 new make three packets of 10. The stamps must be in feed order, which
        // shows the held packets went out oldest first, ahead of the new one.
        ASSERT_EQ(stamps.size(), 30u);
        for (size_t i = 0; i < stamps.size(); ++i) {
            EXPECT_EQ(stamps[i], START_MICROS + static_cast<int64_t>(i) * 100000) << i;
        }
        EXPECT_TRUE(waitUntil([&] { return !active(diagnosis::MQTT_CONNECTION_LOST); }, 10s));
        writer.reset();
    }
}

// Nothing listens on the port, so every packet stays unsent; the cases differ only in where it is
// kept.
TEST_F(MqttWriterTest, WithoutBrokerPacketsPileUpInTheStoreAndOnlyAFullOneDrops) {
    description->pushChannel(channel("Ch01"));
    struct Case {
        const char* name;
        int storeMegabytes;  // 0: memory only, ten packets
        size_t unsentAt550;  // of 550 samples in packets of 50
        bool dropped;
    };
    // Memory only holds ten packets of 50, i.e. 500 samples, so of 550 the oldest 50 are dropped.
    // One megabyte on disk holds all 550 and drops nothing.
    for (const Case c : {Case{"memory only", 0, 500, true}, Case{"on disk", 1, 550, false}}) {
        SCOPED_TRACE(c.name);
        MqttWriterSettings settings;
        settings.address = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
        settings.storeMaxMegabytes = c.storeMegabytes;
        testsupport::TempDir folder("vantrel-store");
        settings.storeDirectory = folder.path();
        auto writer = startWriter(settings);
        // The log file is shared by all tests and cases, so only text written after this point is
        // searched.
        const size_t logBefore =
            testsupport::readFile(LoggerUtils::getInstance()->filePath()).size();
        int packetSize = 50;
        int firstRaise = 0;
        // Stamps here step by one microsecond and the read counter stays 0; only the count of
        // samples matters.
        for (int n = 1; n <= 550; ++n) {
            DataSample s = sample(START_MICROS + n, 1.0, 0);
            writer->dataInput(s, packetSize);
            if (firstRaise == 0 && active(diagnosis::MQTT_NOT_CONNECTED_PACKET_WAITING)) {
                firstRaise = n;
            }
        }
        // Data held while disconnected is reported once a packet is complete.
        EXPECT_EQ(firstRaise, 50);
        EXPECT_EQ(writer->unsentSamples(), c.unsentAt550);
        EXPECT_EQ(active(diagnosis::MQTT_DATA_LOSS), c.dropped);
        const std::string logged =
            testsupport::readFile(LoggerUtils::getInstance()->filePath()).substr(logBefore);
        // The drop line must appear in the memory-only case and must not appear in the on-disk
        // case.
        EXPECT_EQ(logged.find("the store is full: dropped the 50 oldest samples of source Line1") !=
                      std::string::npos,
                  c.dropped);
        // The writer is destroyed, `now` moves past the hold time, and both messages are cleared
        // for index 0, so the next case starts with neither active.
        writer.reset();
        now += 6000000;  // past the hold time
        diagnosis.clearSelfDiagnosisMessageByNumber(diagnosis::MQTT_DATA_LOSS, 0);
        diagnosis.clearSelfDiagnosisMessageByNumber(diagnosis::MQTT_NOT_CONNECTED_PACKET_WAITING,
                                                    0);
    }
}

TEST_F(MqttWriterTest, WhatIsHeldAtTheStopIsPublishedAfterTheNextStartBeforeNewData) {
    description->pushChannel(channel("Ch01"));
    MosquittoBroker broker;
    // The broker is down for the whole first run, so every sample has to go to the store.
    broker.stop();
    int packetSize = 10;
    {
        auto writer = startWriter(settingsFor(broker, false));
        // 35 samples in packets of 10. The stop must log that all 35 are kept, naming the source's
        // store folder.
        feed(*writer, 35, packetSize);  // three packets and five samples
        writer->stop();
        EXPECT_NE(testsupport::readFile(LoggerUtils::getInstance()->filePath())
                      .find("35 samples of source Line1 kept in the store at " + storeRoot.path() +
                            "/" + StoreFolderName::forSource("Line1") + " for the next start"),
                  std::string::npos);
    }
    broker.start();
    MqttSubscriber live(broker, "vantrel/Line1/dc/#");
    auto writer = startWriter(settingsFor(broker, false));
    // The stored samples are counted as unsent right after start, before anything new arrives.
    EXPECT_EQ(writer->unsentSamples(), 35u);
    feed(*writer, 10, packetSize, 35);
    // 45 stamps in order across five messages. So the five samples left over at the stop went out
    // as a packet of their own, ahead of the ten new ones.
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/Ch01", 5));
    std::vector<int64_t> stamps;
    for (const auto& received : live.messagesOn("vantrel/Line1/dc/Ch01")) {
        Json::Value message;
        std::istringstream(received.payload) >> message;
        for (const auto& t : message["body"]["timestamp"]) stamps.push_back(t.asInt64());
    }
    ASSERT_EQ(stamps.size(), 45u);
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i], START_MICROS + static_cast<int64_t>(i) * 100000) << i;
    }
    EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 30s));
}

TEST_F(MqttWriterTest, ReadCounterGapIsReportedAndANewSequenceClearsIt) {
    description->pushChannel(channel("Ch01"));
    MqttWriterSettings settings;
    settings.address = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    auto writer = startWriter(settings);
    // A packet size of 1000 keeps anything from being published; only the read counter matters
    // here.
    int packetSize = 1000;
    // Counts 1, 2, 3, then 5. The jump from 3 to 5 raises the message, and its text names the
    // current count 5 and the previous count 3.
    for (int count : {1, 2, 3, 5}) {
        DataSample s = sample(START_MICROS, 1.0, static_cast<uint16_t>(count));
        writer->dataInput(s, packetSize);
    }
    auto m = message(diagnosis::MQTT_READ_COUNT_INCORRECT);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["messageForUI"].asString(),
              "Incorrect read count in MQTT Sink 0 .Current Read count is 5. Previous count was "
              "3. (Probable Cause:Source maybe disconnected)");
    // Five seconds later, a sample with count 1 starts a new sequence and clears the message.
    now += 5000000;
    DataSample restart = sample(START_MICROS, 1.0, 1);
    writer->dataInput(restart, packetSize);
    EXPECT_FALSE(active(diagnosis::MQTT_READ_COUNT_INCORRECT));
}

TEST_F(MqttWriterTest, EmptyTopicPrefixUsesTheSourceNameAlone) {
    description->pushChannel(channel("Ch01"));
    MosquittoBroker broker;
    MqttSubscriber live(broker, "Line1/#");
    MqttWriterSettings settings = settingsFor(broker, false);
    settings.topicPrefix = "";
    auto writer = startWriter(settings);
    // An empty prefix leaves the source name alone as the prefix, so topics become Line1/dd and
    // Line1/dc/....
    EXPECT_EQ(writer->topicPrefix(), "Line1");
    ASSERT_TRUE(waitConnected(*writer));
    feed(*writer, 2, 2);
    EXPECT_TRUE(live.waitForMessages("Line1/dd", 1));
    EXPECT_TRUE(live.waitForMessages("Line1/dc/Ch01", 1));
    writer->stop();

    // The prefix rule is checked again in all-channel mode, which publishes on Line1/dc/all.
    auto allChannel = startWriter([&] {
        MqttWriterSettings s = settingsFor(broker, true);
        s.topicPrefix = "";
        return s;
    }());
    ASSERT_TRUE(waitConnected(*allChannel));
    feed(*allChannel, 2, 2);
    EXPECT_TRUE(live.waitForMessages("Line1/dc/all", 1));
}

TEST_F(MqttWriterTest, OversizedDescriptionIsNotPublishedButTheDataIs) {
    // A 300000-character path makes the description message too large. The data must still go out
    // without it, and a log line must say so.
    description->pushChannel(channel("Ch01", std::string(300000, 'p')));
    MosquittoBroker broker;
    MqttSubscriber live(broker, "vantrel/Line1/#");
    auto writer = startWriter(settingsFor(broker));
    ASSERT_TRUE(waitConnected(*writer));
    feed(*writer, 2, 2);
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1));
    EXPECT_TRUE(live.messagesOn("vantrel/Line1/dd").empty());
    EXPECT_NE(testsupport::readFile(LoggerUtils::getInstance()->filePath())
                  .find("MQTT sink 0 : message could be too large: "),
              std::string::npos);
}

TEST_F(MqttWriterTest, LoginWithTheRightPasswordOnly) {
    description->pushChannel(channel("Ch01"));
    // The broker accepts only this user name and password.
    MosquittoBroker broker("vantrel", "s3cret");
    MqttWriterSettings good = settingsFor(broker);
    good.userName = "vantrel";
    good.password = "s3cret";
    auto writer = startWriter(good);
    EXPECT_TRUE(waitConnected(*writer));

    MqttWriterSettings bad = good;
    bad.password = "wrong";
    // A wrong password never connects and raises MQTT_CONNECT_FAILED.
    auto refused = startWriter(bad);
    EXPECT_TRUE(waitUntil([&] { return active(diagnosis::MQTT_CONNECT_FAILED); }, 30s));
    EXPECT_FALSE(refused->isConnected());
}

TEST_F(MqttWriterTest, UnreachableBrokerIsReportedOnceAMinuteAndReachedOnceItIsUp) {
    description->pushChannel(channel("Ch01"));
    onManualClock = true;
    MosquittoBroker broker;
    broker.stop();
    const std::string failed = "failed to connect to broker " + broker.address();
    const auto logged = [&] {
        return testsupport::occurrences(
            testsupport::readFile(LoggerUtils::getInstance()->filePath()), failed);
    };
    const std::size_t before = logged();
    auto writer = startWriter(settingsFor(broker));

    // The first failed attempt is logged once, and the line describes the broker as unreachable.
    ASSERT_TRUE(waitUntil([&] { return logged() == before + 1; }, 10s));
    const std::string log = testsupport::readFile(LoggerUtils::getInstance()->filePath());
    const std::string line = log.substr(log.rfind(failed));
    EXPECT_NE(line.substr(0, line.find('\n')).find("unreachable"), std::string::npos) << line;
    // Nothing says the login is wrong: message 113 tells once data waits for the broker.
    EXPECT_FALSE(active(diagnosis::MQTT_CONNECT_FAILED));
    // Attempts go on within the minute (each refused at once); the log does not repeat them.
    for (int second = 0; second < 58; ++second) {
        advanceClock(1s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(logged(), before + 1);
    EXPECT_FALSE(writer->isConnected());
    // A minute after the line, the next failure of the same kind is logged again.
    advanceClock(3s);
    EXPECT_TRUE(waitUntil([&] { return logged() == before + 2; }, 30s));
    feed(*writer, 10, 10);
    // With the broker still unreachable, a full packet of 10 raises the not-connected
    // packet-waiting message.
    EXPECT_TRUE(active(diagnosis::MQTT_NOT_CONNECTED_PACKET_WAITING));

    // A broker that comes up later is reached without a restart of the service, one retry
    // interval after it is back.
    broker.start();
    MqttSubscriber live(broker, "vantrel/Line1/dc/all");
    // Only one retry interval of clock time passes after the broker is back, so the connection
    // must come from the regular retry and not from a later back-off step.
    advanceClock(500ms);
    ASSERT_TRUE(waitConnected(*writer));
    feed(*writer, 10, 10, 10);
    EXPECT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 2));
}

TEST_F(MqttWriterTest, BrokerBackAfterALongOutageIsReachedOneRetryIntervalLater) {
    description->pushChannel(channel("Ch01"));
    onManualClock = true;
    MosquittoBroker broker;
    auto writer = startWriter(settingsFor(broker));
    ASSERT_TRUE(waitConnected(*writer));
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return !writer->isConnected(); }, 30s));
    // Half an hour of failed attempts: long enough for any growing back-off to show.
    for (int step = 0; step < 60; ++step) {
        advanceClock(30s);
        std::this_thread::sleep_for(20ms);
    }
    broker.start();
    // The clock stands still but for one retry interval: the broker is reached in it.
    advanceClock(500ms);
    EXPECT_TRUE(waitConnected(*writer));
}

TEST_F(MqttWriterTest, IncompletePacketGoesOutAfterAPacketsTimeWithoutNewSamples) {
    description->pushChannel(channel("Ch01"));
    onManualClock = true;
    MosquittoBroker broker;
    MqttSubscriber live(broker, "vantrel/Line1/dc/all");
    auto writer = startWriter(settingsFor(broker));
    ASSERT_TRUE(waitConnected(*writer));
    int packetSize = 10;
    // Seven samples of a packet of 10: flushPending alone does not send them, because the last
    // sample is still recent.
    feed(*writer, 7, packetSize);
    writer->flushPending(packetSize);
    EXPECT_EQ(writer->unsentSamples(), 7u);  // still coming in, as far as the writer knows

    // At 4999 ms since the last sample the packet is still held; at exactly 5000 ms flushPending
    // sends it with all seven samples.
    advanceClock(4999ms);
    writer->flushPending(packetSize);
    EXPECT_EQ(writer->unsentSamples(), 7u);
    advanceClock(1ms);  // five seconds without a sample
    writer->flushPending(packetSize);
    EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 30s));
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1));
    Json::Value message;
    std::istringstream(live.messagesOn("vantrel/Line1/dc/all")[0].payload) >> message;
    EXPECT_EQ(message["body"]["timestamp"].size(), 7u);
}

TEST_F(MqttWriterTest, PacketThatTheBrokerDoesNotAcknowledgeIsKeptAndSentLater) {
    description->pushChannel(channel("Ch01"));
    MosquittoBroker broker;
    MqttSubscriber live(broker, "vantrel/Line1/dc/all");
    auto writer = startWriter(settingsFor(broker));
    ASSERT_TRUE(waitConnected(*writer));

    // While paused, the client still counts as connected but gets no acknowledgment, so the packet
    // times out and is kept, and its 10 samples stay unsent.
    broker.pause();  // connected as far as the client knows, but nothing is answered
    int packetSize = 10;
    feed(*writer, 10, packetSize);
    ASSERT_TRUE(
        waitUntil([&] { return active(diagnosis::MQTT_ALL_CHANNEL_PUBLISH_TIMEOUT); }, 30s));
    EXPECT_EQ(writer->unsentSamples(), 10u);
    broker.resume();

    // After resume, all 10 stamps must arrive, in exactly one message.
    ASSERT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 60s));
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1));
    std::set<int64_t> stamps;
    for (const auto& received : live.messagesOn("vantrel/Line1/dc/all")) {
        Json::Value message;
        std::istringstream(received.payload) >> message;
        for (const auto& t : message["body"]["timestamp"]) stamps.insert(t.asInt64());
    }
    EXPECT_EQ(stamps.size(), 10u);
    // The connection held, so the packet was waited for again rather than sent twice.
    EXPECT_EQ(live.messagesOn("vantrel/Line1/dc/all").size(), 1u);
}

// A connect within the hold time of the connection messages cannot clear them at once; they go
// as soon as the hold time allows, without waiting for more data.
TEST_F(MqttWriterTest, ConnectionMessagesClearAfterAReconnectOnceTheirHoldTimeIsOver) {
    description->pushChannel(channel("Ch01"));
    MosquittoBroker broker;
    auto writer = startWriter(settingsFor(broker));
    ASSERT_TRUE(waitConnected(*writer));

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return active(diagnosis::MQTT_CONNECTION_LOST); }, 30s));
    // As an attempt that the broker refused while it was starting would have left it.
    diagnosis.notifyNewSelfDiagnosisMessage(diagnosis::MQTT_CONNECT_FAILED, 0,
                                            diagnosis::text::MQTT_CONNECT_FAILED,
                                            RuntimeTests::CRITICAL, false, 5000);
    broker.start();
    ASSERT_TRUE(waitConnected(*writer));
    // The reconnect alone does not clear the lost message while its hold time runs.
    EXPECT_TRUE(active(diagnosis::MQTT_CONNECTION_LOST));  // still within its hold time

    // Moving `now` 6 s ahead must let both messages clear without any new sample.
    now += 6000000;
    EXPECT_TRUE(waitUntil(
        [&] {
            return !active(diagnosis::MQTT_CONNECTION_LOST) &&
                   !active(diagnosis::MQTT_CONNECT_FAILED);
        },
        30s));
}

// Samples of the past are normal for a replay, not for a source that stamps live samples.
TEST_F(MqttWriterTest, OldSamplesRaiseTheTimeDifferenceMessageOnlyForLiveSources) {
    // The registry gets a second source at index 1 of type FILEIMPORT, next to index 0, which the
    // loop tests first.
    registry.addSource("Replay", "", "FILEIMPORT", 1, "", 0, false);
    MosquittoBroker broker;
    for (const int index : {0, 1}) {
        SCOPED_TRACE(registry.getSource(index));
        auto source = std::make_shared<GenericDataDescription>(index, &registry);
        source->pushChannel(channel("Ch01"));
        MqttWriterSettings settings = settingsFor(broker);
        settings.storeDirectory = storeRoot.path();
        // A writer built on the stack per iteration, so it is destroyed at the end of each pass,
        // before the next source's writer starts.
        AsyncMQTTWriter writer(index, source.get(), settings,
                               Services{&registry, &diagnosis, &shutdown});
        writer.start();
        ASSERT_TRUE(waitConnected(writer));
        int packetSize = 10;
        for (int i = 0; i < 10; ++i) {
            DataSample s(1);
            // Stamps a minute behind START_MICROS: the time-difference message must be active for
            // index 0 and not for the file-import source.
            s.setUnixTimeStamp(START_MICROS - 60000000 + i * 100000);  // a minute old
            s.fill(1.0);
            writer.dataInput(s, packetSize);
        }
        ASSERT_TRUE(waitUntil([&] { return writer.unsentSamples() == 0; }, 30s));
        EXPECT_EQ(diagnosis.isActive(diagnosis::MQTT_TIME_DIFFERENCE_GROWING, index), index == 0);
    }
}

// The publish messages name the channel by its index, as the description's channel list has it.
TEST_F(MqttWriterTest, APublishTimeoutNamesTheChannelIndex) {
    description->pushChannel(channel("Ch01"));
    description->pushChannel(channel("Ch02"));
    MosquittoBroker broker;
    auto writer = startWriter(settingsFor(broker, false));
    ASSERT_TRUE(waitConnected(*writer));

    broker.pause();
    // In per-channel mode with the broker paused, the timeout message must name channel 0, the
    // first in the description's channel list.
    feed(*writer, 10, 10);
    const std::string expected =
        "Publish failed for processing thread 0 for channel 0 after timeout.";
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto m = message(diagnosis::MQTT_PUBLISH_TIMEOUT);
            return m && (*m)["messageForUI"].asString() == expected;
        },
        60s))
        << message(diagnosis::MQTT_PUBLISH_TIMEOUT).value_or(Json::Value()).toStyledString();
    broker.resume();
    EXPECT_TRUE(waitUntil([&] { return writer->unsentSamples() == 0; }, 60s));
}
