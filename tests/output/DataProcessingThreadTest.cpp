#include "output/DataProcessingThread.h"

#include <gtest/gtest.h>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "model/GenericRingBuffer.h"
#include "output/AsyncMQTTWriter.h"
#include "output/MqttTestSupport.h"
#include "support/MosquittoBroker.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::waitUntil;

namespace {

class ProcessingThreadTest : public testing::Test, public MqttSourceFixture {
  protected:
    ProcessingThreadTest() { description->pushChannel(channel("Ch01")); }

    std::unique_ptr<DataProcessingThread> make(processing::ProcessingType type,
                                               const std::string& brokerAddress) {
        settings.address = brokerAddress;
        return std::make_unique<DataProcessingThread>(
            0, type, &buffer, description.get(),
            ProcessingEnvironment{{&registry, &diagnosis, &shutdown,
                                   [this] {
                                       ++clockReads;
                                       return Services::Clock::time_point(
                                           std::chrono::seconds(seconds.load()));
                                   }},
                                  &settings});
    }

    static std::string unusedBroker() {
        return "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    }

    std::string serviceLog() const {
        return testsupport::readFile(LoggerUtils::getInstance()->filePath());
    }

    MqttWriterSettings settings;
    GenericRingBuffer buffer{1000, "Line1 (MQTT)", 0, RingBufferEnvironment{&diagnosis, nullptr}};
    std::atomic<int64_t> seconds{1709294405};
    std::atomic<int> clockReads{0};  // the loop has started once it read the clock twice
};

}  // namespace

TEST_F(ProcessingThreadTest, DrainsTheBufferIntoTheBrokerAndMarksTheSourceDisconnectedAtStop) {
    MosquittoBroker broker;
    MqttSubscriber live(broker, "vantrel/Line1/dc/all");
    auto processing = make(processing::MQTT, broker.address());
    EXPECT_EQ(processing->packetSize(), 50);
    ASSERT_TRUE(processing->initializeProcessing());
    auto* writer = dynamic_cast<AsyncMQTTWriter*>(processing->sink());
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(waitUntil([&] { return writer->isConnected(); }, 30s));
    registry.setIsSourceConnected(true, 0);

    for (int i = 0; i < 50; ++i) {
        buffer.writeDataSample(sample(START_MICROS + i * 100000, i));
    }
    ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1));
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_NE(processing->status().find("\"Processing type\": \"MQTT\""), std::string::npos);

    processing->stop();
    EXPECT_FALSE(registry.getIsSourceConnected(0));
    EXPECT_NE(serviceLog().find("Exiting processing thread 0 for MQTT with ID"), std::string::npos);
}

TEST_F(ProcessingThreadTest, StarvedBufferRaises203AndTheNextSampleClearsIt) {
    auto processing = make(processing::MQTT, unusedBroker());
    ASSERT_TRUE(processing->initializeProcessing());
    ASSERT_TRUE(waitUntil([&] { return clockReads >= 2; }, 30s));
    seconds += 4;  // not more than 4 whole seconds yet
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(active(diagnosis::RING_BUFFER_EMPTY));
    seconds += 1;
    ASSERT_TRUE(waitUntil([&] { return active(diagnosis::RING_BUFFER_EMPTY); }, 30s));
    EXPECT_EQ((*message(diagnosis::RING_BUFFER_EMPTY))["messageForUI"].asString(),
              "RingBuffer is empty for more than 5 seconds for Ringbuffer after sampling : Line1 "
              "(MQTT). (Probable Cause: Check source connection)");

    now += 5000000;
    seconds += 1;
    // Samples keep coming in the new second (the loop may have read the clock just before).
    EXPECT_TRUE(waitUntil(
        [&] {
            buffer.writeDataSample(sample(START_MICROS, 1.0));
            return !active(diagnosis::RING_BUFFER_EMPTY);
        },
        30s));
    processing->stop();
}

TEST_F(ProcessingThreadTest, AnEmptyBufferBehindAFinishedSourceIsNotStarvation) {
    auto processing = make(processing::MQTT, unusedBroker());
    ASSERT_TRUE(processing->initializeProcessing());
    ASSERT_TRUE(waitUntil([&] { return clockReads >= 2; }, 30s));
    seconds += 5;
    ASSERT_TRUE(waitUntil([&] { return active(diagnosis::RING_BUFFER_EMPTY); }, 30s));

    // The replay ends: the report that was due is cleared once its hold time is over, and no
    // new one comes however long the buffer stays empty.
    registry.setSourceFinished(true, 0);
    now += 5000000;
    for (int round = 0; round < 3; ++round) {
        seconds += 5;
        const int reads = clockReads;
        ASSERT_TRUE(waitUntil([&] { return clockReads >= reads + 2; }, 30s));
        EXPECT_FALSE(active(diagnosis::RING_BUFFER_EMPTY)) << round;
    }
    processing->stop();
}

TEST_F(ProcessingThreadTest, PacketSizeIsFiveSecondsOfSamples) {
    EXPECT_EQ(make(processing::MQTT, unusedBroker())->packetSize(), 50);
    // A recording registered with rate 1 (or 0) is replayed at a line per 10 ms cycle.
    const struct {
        const char* type;
        int rate;
        int packetSize;
    } cases[] = {{"OPC", 0, 0}, {"OPC", 100, 500}, {"FILEIMPORT", 1, 500}, {"FILEIMPORT", 0, 500}};
    for (const auto& c : cases) {
        VantrelMetaInformation sources(&diagnosis);
        sources.addSource("Line1", "", c.type, c.rate, "", 0, false);
        GenericDataDescription described(0, &sources);
        DataProcessingThread processing(
            0, processing::MQTT, &buffer, &described,
            ProcessingEnvironment{{&sources, &diagnosis, &shutdown}, &settings});
        EXPECT_EQ(processing.packetSize(), c.packetSize) << c.type << " at rate " << c.rate;
    }
}

TEST_F(ProcessingThreadTest, WrongTypeFailsInitialisation) {
    auto processing = make(processing::GRPC_SINGLETON, unusedBroker());
    EXPECT_EQ(processing->name(), "Processing thread (GRPC) : Line1");
    EXPECT_FALSE(processing->initializeProcessing());
    EXPECT_TRUE(active(diagnosis::PROCESSING_TYPE_INCORRECT));
    EXPECT_EQ(processing->sink(), nullptr);

    auto never = make(processing::MQTT, unusedBroker());
    EXPECT_EQ(never->name(), "Processing thread (MQTT) : Line1");
    never->stop();
    EXPECT_NE(serviceLog().find("The processing thread 0 has returned as a nullptr and joined."),
              std::string::npos);
}

TEST_F(ProcessingThreadTest, ShutdownEndsTheLoop) {
    auto processing = make(processing::MQTT, unusedBroker());
    ASSERT_TRUE(processing->initializeProcessing());
    registry.setIsSourceConnected(true, 0);
    shutdown.triggerShutdown();
    EXPECT_TRUE(waitUntil([&] { return !registry.getIsSourceConnected(0); }, 30s));
}
