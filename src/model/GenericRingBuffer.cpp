/*
 * Implements the recycled-slot queue. A write copies into a spare sample object and moves it into
 * the write slot. A read moves the oldest object out and returns the previously handed-out one to
 * the spare list. One mutex guards the indices, slots, spares and waiting state. The used count is
 * atomic so that the header's queries can read it without the lock. A waiting reader records the
 * count it wants in m_readerWants, and each write attempt wakes it once that many samples are
 * held.
 */
#include "model/GenericRingBuffer.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"

GenericRingBuffer::GenericRingBuffer(uint32_t capacity, std::string sourceName, int indexOfSource,
                                     RingBufferEnvironment environment)
    : m_bufferCapacity(capacity),
      m_sourceNameForBuffer(std::move(sourceName)),
      m_sourceIndex(indexOfSource),
      m_diagnosis(environment.diagnosis != nullptr ? environment.diagnosis
                                                   : RuntimeTests::instance()),
      m_nowMillis(std::move(environment.nowMillis)) {
    // With fewer than two slots, the slot that always stays free would leave no room for any
    // sample.
    if (capacity < 2) {
        throw std::invalid_argument("a ring buffer needs at least two slots");
    }
    serviceLogger()->info("GenericRingBuffer for Input Source {} is initialized",
                          m_sourceNameForBuffer);
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    // Every slot starts null; a slot holds an object only between the write that fills it and the
    // read that takes it.
    m_bufferArray.resize(capacity);
    m_spareSamples.reserve(capacity);  // address space only, until objects are spared
}

GenericRingBuffer::~GenericRingBuffer() {
    serviceLogger()->info("GenericRingBuffer::~GenericRingBuffer");
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    m_bufferArray.clear();
    m_spareSamples.clear();
    m_handedOut.reset();
}

uint32_t GenericRingBuffer::nowMillis() const {
    // An injected clock wins. Otherwise the result is wall-clock milliseconds truncated to 32
    // bits, which wrap about every 49.7 days.
    if (m_nowMillis) {
        return m_nowMillis();
    }
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(ms);
}

GenericRingBuffer::Slot GenericRingBuffer::intern_spareSample() {
    // When the spare list is empty, a fresh sample is allocated.
    if (m_spareSamples.empty()) {
        return std::make_unique<DataSample>();
    }
    Slot spare = std::move(m_spareSamples.back());
    m_spareSamples.pop_back();
    // The min keeps the unsigned byte count from going below zero.
    m_spareBytes -= std::min(m_spareBytes, spare->channelBytes());
    return spare;
}

void GenericRingBuffer::intern_keepSpare(Slot sample) {
    const std::size_t bytes = sample->channelBytes();
    // The first spare is always kept, whatever its size. After that, a sample that would push the
    // total over SPARE_BYTES is freed. With samples of 1000 bytes each, 1048 spares (1,048,000
    // bytes) are kept; the next would make 1,049,000 > 1,048,576, so it is freed.
    if (!m_spareSamples.empty() && m_spareBytes + bytes > SPARE_BYTES) {
        return;  // freed here: enough spares of this size are kept
    }
    m_spareBytes += bytes;
    m_spareSamples.push_back(std::move(sample));
}

GenericRingBuffer::Slot GenericRingBuffer::intern_takeOldest() {
    // This moves the object out and leaves the slot null; callers check that the used count is
    // above zero first.
    Slot oldest = std::move(m_bufferArray[static_cast<size_t>(m_readIdx)]);
    --m_bufferUsedSize;
    m_readIdx = intern_advance(m_readIdx);
    return oldest;
}

int GenericRingBuffer::intern_advance(int idx) const {
    // Wraps to 0 at capacity: with capacity 4, the indices run 0, 1, 2, 3, 0.
    return static_cast<uint32_t>(idx + 1) == m_bufferCapacity ? 0 : idx + 1;
}

void GenericRingBuffer::intern_reportFull() {
    const uint32_t now = nowMillis();
    // The unsigned difference stays correct across a wrap of the 32-bit clock; a report at most
    // 1000 ms after the last one is skipped.
    if (static_cast<uint32_t>(now - m_lastInitializationTimeMs) <= FULL_REPORT_INTERVAL_MS) {
        return;
    }
    serviceLogger()->error(
        "Generic Ring buffer for source {} is full with max limit {}, unable to write to the "
        "buffer.",
        m_sourceNameForBuffer, m_bufferCapacity);
    m_diagnosis->notifyNewSelfDiagnosisMessage(diagnosis::RING_BUFFER_FULL, m_sourceIndex,
                                               "Data loss. RingBuffer for " +
                                                   m_sourceNameForBuffer +
                                                   " is full.(Probable Cause: frequency too high)",
                                               RuntimeTests::CRITICAL, false, 5000);
    m_lastInitializationTimeMs = now;
}

bool GenericRingBuffer::writeDataSample(const DataSample& sample) {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    if (intern_isFull()) {
        // A full buffer holds capacity - 1 samples, which is at least any clamped wait count. So
        // even a rejected write wakes a waiting reader.
        intern_wakeReaderIfDue();
        intern_reportFull();
        return false;
    }
    // The full-buffer message is cleared only when the write index is a multiple of ten, not on
    // every write.
    if (m_writeIdx % 10 == 0) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::RING_BUFFER_FULL, m_sourceIndex);
    }
    // Copy assignment into a recycled object can reuse the storage of its vectors and strings.
    Slot target = intern_spareSample();
    *target = sample;
    m_bufferArray[static_cast<size_t>(m_writeIdx)] = std::move(target);
    ++m_bufferUsedSize;
    m_writeIdx = intern_advance(m_writeIdx);
    // The wake is sent under the lock the reader waits with, so it cannot fall between the
    // reader's check and its wait.
    intern_wakeReaderIfDue();
    return true;
}

void GenericRingBuffer::intern_wakeReaderIfDue() {
    // Resetting m_readerWants sends one wake per wait round; the reader sets the count again if it
    // loops.
    if (m_readerWants != 0 && m_bufferUsedSize.load() >= m_readerWants) {
        m_readerWants = 0;
        m_readerWake.notify_one();
    }
}

bool GenericRingBuffer::waitForSamples(uint32_t count,
                                       std::chrono::steady_clock::time_point deadline) {
    // The count is clamped to 1..capacity-1, since more could never be held: with capacity 100,
    // asking for 500 waits for 99.
    const uint32_t wanted = std::clamp<uint32_t>(count, 1, m_bufferCapacity - 1);
    std::unique_lock<std::mutex> lock(m_bufferMutex);
    while (m_bufferUsedSize.load() < wanted && !m_waitingStopped) {
        m_readerWants = wanted;
        // A timeout ends the loop. A spurious wake loops back and rechecks both the count and the
        // stop flag.
        if (m_readerWake.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    m_readerWants = 0;
    // The result comes from the count, so a wait ended by the deadline or by stopWaiting still
    // reports true if enough samples arrived.
    return m_bufferUsedSize.load() >= wanted;
}

void GenericRingBuffer::stopWaiting() {
    {
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        // The flag is set under the lock so that a reader between its check and its wait cannot
        // miss it.
        m_waitingStopped = true;
    }
    m_readerWake.notify_all();
}

const DataSample& GenericRingBuffer::getDataSample() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    if (m_bufferUsedSize == 0) {
        // Returning the empty sample leaves the handed-out object in place, so the reader's
        // previous reference stays valid.
        return DataSample::EMPTY_SAMPLE;
    }
    // The previous object becomes a spare only now, because its reference was promised to last
    // until this next read.
    if (m_handedOut) {
        intern_keepSpare(std::move(m_handedOut));
    }
    m_handedOut = intern_takeOldest();
    return *m_handedOut;
}

std::vector<DataSample> GenericRingBuffer::getAllDataSamples() {
    std::lock_guard<std::mutex> lock(m_bufferMutex);
    std::vector<DataSample> samples;
    samples.reserve(m_bufferUsedSize.load());
    // Each sample is copied out and its object spared; the handed-out object is not touched.
    while (m_bufferUsedSize > 0) {
        Slot oldest = intern_takeOldest();
        samples.push_back(*oldest);
        intern_keepSpare(std::move(oldest));
    }
    return samples;
}

bool GenericRingBuffer::intern_isBufferEightyPercentFull() const {
    // Measured against the capacity - 1 samples that can be held: with capacity 101, 80 or more
    // samples count as full.
    return static_cast<double>(m_bufferUsedSize.load()) >=
           0.8 * static_cast<double>(m_bufferCapacity - 1);
}

std::string GenericRingBuffer::status() {
    boost::property_tree::ptree tree;
    {
        // Both values are read under one lock so they agree with each other; the JSON is written
        // after the lock is released.
        std::lock_guard<std::mutex> lock(m_bufferMutex);
        tree.put("Used size", std::to_string(m_bufferUsedSize.load()));
        tree.put("Volume of data in buffer >= 80% of total capacity?",
                 intern_isBufferEightyPercentFull() ? "true" : "false");
    }
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}
