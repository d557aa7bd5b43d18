#include "model/GenericRingBuffer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "support/TempDir.h"

namespace {

constexpr int FULL_CODE = 403;

using testsupport::occurrences;

DataSample numbered(int n, int channels = 2) {
    DataSample sample(channels);
    sample.setUnixTimeStamp(n);
    sample.setValue(0, static_cast<double>(n));
    return sample;
}

// A buffer whose reports and clock the test controls.
class RingBufferTest : public testing::Test {
  protected:
    GenericRingBuffer make(uint32_t capacity, const std::string& name = "Press1 (MQTT)") {
        return GenericRingBuffer(capacity, name, 2, RingBufferEnvironment{&diagnosis, clock()});
    }

    std::function<uint32_t()> clock() {
        return [this] { return nowMs.load(); };
    }

    std::string serviceLog() const {
        return testsupport::readFile(LoggerUtils::getInstance()->filePath());
    }

    bool fullReported() { return diagnosis.status().find("20403") != std::string::npos; }

    std::atomic<uint32_t> nowMs{1700000000u};
    int64_t diagnosisClock = 1700000000000000;
    RuntimeTests diagnosis{[this] { return diagnosisClock; }};
};

}  // namespace

TEST_F(RingBufferTest, CapacityFiveHoldsFourAndReportsTheFifthOnce) {
    GenericRingBuffer buffer(5, "Press1 (MQTT)", 2, RingBufferEnvironment{&diagnosis, clock()});
    for (int i = 1; i <= 4; ++i) {
        EXPECT_TRUE(buffer.writeDataSample(numbered(i)));
    }
    EXPECT_TRUE(buffer.isFull());
    EXPECT_EQ(buffer.getSize(), 4u);

    const std::string line =
        "Generic Ring buffer for source Press1 (MQTT) is full with max limit 5, unable to write "
        "to the buffer.";
    const size_t before = occurrences(serviceLog(), line);
    EXPECT_FALSE(buffer.writeDataSample(numbered(5)));  // dropped: the caller counts it
    EXPECT_EQ(occurrences(serviceLog(), line), before + 1);
    EXPECT_TRUE(fullReported());
    EXPECT_NE(
        diagnosis.status().find(
            "Data loss. RingBuffer for Press1 (MQTT) is full.(Probable Cause: frequency too high)"),
        std::string::npos);

    nowMs += 1000;  // still within the same second: dropped silently
    buffer.writeDataSample(numbered(6));
    EXPECT_EQ(occurrences(serviceLog(), line), before + 1);
    nowMs += 1;  // more than a second after the report: reported again
    buffer.writeDataSample(numbered(7));
    EXPECT_EQ(occurrences(serviceLog(), line), before + 2);

    // One read makes room; the order is kept and nothing is duplicated.
    EXPECT_EQ(buffer.getDataSample().getUnixTimeStamp(), 1);
    buffer.writeDataSample(numbered(8));
    for (int expected : {2, 3, 4, 8}) {
        EXPECT_EQ(buffer.getDataSample().getUnixTimeStamp(), expected);
    }
    EXPECT_TRUE(buffer.isEmpty());
}

TEST_F(RingBufferTest, ReportThrottleSurvivesTheWrapOfTheMillisecondCounter) {
    nowMs = 0xFFFFFF00u;
    GenericRingBuffer buffer = make(2);
    buffer.writeDataSample(numbered(1));
    const std::string line = "is full with max limit 2";
    const size_t before = occurrences(serviceLog(), line);
    buffer.writeDataSample(numbered(2));
    nowMs = 0x00000100u;  // 512 ms later, across the wrap
    buffer.writeDataSample(numbered(3));
    EXPECT_EQ(occurrences(serviceLog(), line), before + 1);
    nowMs = 0x00000400u;
    buffer.writeDataSample(numbered(4));
    EXPECT_EQ(occurrences(serviceLog(), line), before + 2);
}

TEST_F(RingBufferTest, FullMessageClearsOnAWriteAtAMultipleOfTenAfterItsHoldTime) {
    GenericRingBuffer buffer = make(3);
    buffer.writeDataSample(numbered(1));
    buffer.writeDataSample(numbered(2));
    buffer.writeDataSample(numbered(3));  // dropped, reported
    ASSERT_TRUE(fullReported());
    diagnosisClock += 5000000;
    buffer.getAllDataSamples();
    buffer.writeDataSample(numbered(4));  // write position 2: the message stays
    EXPECT_TRUE(fullReported());
    buffer.getDataSample();
    buffer.writeDataSample(numbered(5));  // write position 0 clears it
    EXPECT_FALSE(fullReported());
}

TEST_F(RingBufferTest, ThousandAlternatingWritesAndReadsOnCapacityThree) {
    GenericRingBuffer buffer = make(3);
    for (int i = 0; i < 1000; ++i) {
        buffer.writeDataSample(numbered(i));
        ASSERT_EQ(buffer.getDataSample().getUnixTimeStamp(), i);
    }
    EXPECT_TRUE(buffer.isEmpty());
}

TEST_F(RingBufferTest, WrapsAroundWhileNeverEmpty) {
    GenericRingBuffer buffer = make(4);
    buffer.writeDataSample(numbered(0));
    int next = 1;
    for (int expected = 0; expected < 50; ++expected) {
        buffer.writeDataSample(numbered(next++));
        ASSERT_EQ(buffer.getDataSample().getUnixTimeStamp(), expected);
    }
    EXPECT_EQ(buffer.getSize(), 1u);
}

TEST_F(RingBufferTest, HeldReferenceSurvivesTheRewindAndTheNextWrite) {
    GenericRingBuffer buffer = make(2);
    buffer.writeDataSample(numbered(7, 3));
    const DataSample& held = buffer.getDataSample();
    buffer.writeDataSample(numbered(8, 3));
    EXPECT_EQ(held.getUnixTimeStamp(), 7);
    EXPECT_EQ(buffer.getDataSample().getUnixTimeStamp(), 8);
}

TEST_F(RingBufferTest, EmptyBufferReturnsTheSharedEmptySample) {
    GenericRingBuffer buffer = make(5);
    const DataSample& sample = buffer.getDataSample();
    EXPECT_EQ(sample.size(), DataSample::MAX_NUMBER_OF_TERMINALS);
    EXPECT_TRUE(sample.zeroSample());
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_TRUE(buffer.getAllDataSamples().empty());
}

TEST_F(RingBufferTest, GetAllReturnsOldestFirstAndEmpties) {
    GenericRingBuffer buffer = make(10);
    for (int i = 0; i < 5; ++i) {
        buffer.writeDataSample(numbered(i));
    }
    const auto all = buffer.getAllDataSamples();
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(all[static_cast<size_t>(i)].getUnixTimeStamp(), i);
    }
    EXPECT_TRUE(buffer.isEmpty());
}

TEST_F(RingBufferTest, CopyKeepsEveryField) {
    GenericRingBuffer buffer = make(4);
    DataSample sample(3);
    sample.setValue(0, 1.25);
    sample.setValue(1, std::string("on"));
    sample.timeStamp(0.5);
    sample.setUnixTimeStamp(123456789);
    sample.setDataSampleReadCount(17);
    buffer.writeDataSample(sample);
    const DataSample& out = buffer.getDataSample();
    EXPECT_EQ(out.size(), 3);
    EXPECT_EQ(out.getDoubleValue(0), 1.25);
    EXPECT_EQ(out.getStringValue(1), "on");
    EXPECT_EQ(out.getSensorTypeData(1), DataSample::TYPE_STRING);
    EXPECT_EQ(out.timeStamp(), 0.5);
    EXPECT_EQ(out.getUnixTimeStamp(), 123456789);
    EXPECT_EQ(out.getDataSampleReadCount(), 17);
}

TEST_F(RingBufferTest, EightyPercentThresholdAndStatus) {
    GenericRingBuffer buffer = make(11);
    EXPECT_EQ(buffer.status(),
              "{\n    \"Used size\": \"0\",\n"
              "    \"Volume of data in buffer >= 80% of total capacity?\": \"false\"\n}\n");
    for (int i = 0; i < 7; ++i) {
        buffer.writeDataSample(numbered(i));
    }
    EXPECT_FALSE(buffer.intern_isBufferEightyPercentFull());
    buffer.writeDataSample(numbered(7));
    EXPECT_TRUE(buffer.intern_isBufferEightyPercentFull());
    EXPECT_NE(buffer.status().find("\"Used size\": \"8\""), std::string::npos);
    EXPECT_EQ(buffer.name(), "Ringbuffer after sampling : Press1 (MQTT)");
}

TEST_F(RingBufferTest, CapacityBelowTwoIsRejected) {
    EXPECT_THROW(make(1), std::invalid_argument);
    EXPECT_THROW(make(0), std::invalid_argument);
}

// With the reader keeping up, memory follows the samples held, not the 100000 slots.
TEST_F(RingBufferTest, MemoryFollowsWhatIsHeld) {
    const struct mallinfo2 before = mallinfo2();
    {
        GenericRingBuffer buffer = make(100000);
        DataSample sample(100);
        for (int i = 0; i < 300000; ++i) {
            sample.setUnixTimeStamp(i);
            sample.fill(static_cast<double>(i));
            buffer.writeDataSample(sample);
            if (i % 7 == 6) {  // the reader drains in bursts, like the processing thread
                while (!buffer.isEmpty()) {
                    buffer.getDataSample();
                }
            }
        }
        const struct mallinfo2 after = mallinfo2();
        const size_t held = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
        EXPECT_LT(held, 10u * 1024 * 1024);
    }
}

// A writer, a reader and a status reader on one buffer at full speed; run under the
// sanitizer presets this shows the locking is complete.
TEST_F(RingBufferTest, ConcurrentWriterReaderAndStatus) {
    GenericRingBuffer buffer(64, "Press1 (MQTT)", 2, RingBufferEnvironment{&diagnosis, nullptr});
    constexpr int SAMPLES = 20000;
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (int i = 0; i < SAMPLES;) {
            if (buffer.isFull()) {
                std::this_thread::yield();
                continue;
            }
            buffer.writeDataSample(numbered(i++, 4));
        }
        writerDone = true;
    });
    std::thread status([&] {
        while (!writerDone) {
            buffer.status();
            buffer.getSize();
        }
    });
    int expected = 0;
    while (expected < SAMPLES) {
        if (buffer.isEmpty()) {
            std::this_thread::yield();
            continue;
        }
        const DataSample& s = buffer.getDataSample();
        ASSERT_EQ(s.getUnixTimeStamp(), expected);
        ASSERT_EQ(s.getDoubleValue(0), static_cast<double>(expected));
        ++expected;
    }
    writer.join();
    status.join();
    EXPECT_TRUE(buffer.isEmpty());
}

// The reader sleeps until a batch is there: a writer on another thread wakes it at the batch,
// a deadline ends the wait with fewer, a full buffer counts as a batch, and a stop ends this
// wait and every later one.
TEST_F(RingBufferTest, ReaderWaitsForABatchUntilItsDeadlineOrAStop) {
    using Clock = std::chrono::steady_clock;
    const auto later = [] { return Clock::now() + std::chrono::hours(1); };
    GenericRingBuffer buffer(8, "Press1 (MQTT)", 2, RingBufferEnvironment{&diagnosis, nullptr});

    std::thread writer([&] {
        for (int i = 0; i < 3; ++i) buffer.writeDataSample(numbered(i, 1));
    });
    EXPECT_TRUE(buffer.waitForSamples(3, later()));
    writer.join();
    EXPECT_EQ(buffer.getSize(), 3u);

    EXPECT_FALSE(buffer.waitForSamples(5, Clock::now() + std::chrono::milliseconds(20)));
    // More than the buffer can hold is a full buffer.
    std::thread filler([&] {
        for (int i = 3; i < 7; ++i) buffer.writeDataSample(numbered(i, 1));
    });
    EXPECT_TRUE(buffer.waitForSamples(100, later()));
    filler.join();
    EXPECT_TRUE(buffer.isFull());
    for (int i = 0; i < 7; ++i) buffer.getDataSample();

    std::thread stopper([&] { buffer.stopWaiting(); });
    EXPECT_FALSE(buffer.waitForSamples(1, later()));
    stopper.join();
    EXPECT_FALSE(buffer.waitForSamples(1, later()));
}
