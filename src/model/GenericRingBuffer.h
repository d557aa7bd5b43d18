#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/StatusProvider.h"
#include "model/DataSample.h"

class RuntimeTests;

// Where a ring buffer's reports go and what time it is; tests replace both.
struct RingBufferEnvironment {
    RuntimeTests* diagnosis = nullptr;              // null: the process-wide registry
    std::function<uint32_t()> nowMillis = nullptr;  // null: the system clock
};

// The bounded first-in-first-out queue of samples between one source's sampling thread (the
// only writer) and its processing thread (the only reader). Nothing blocks: a write into a
// full buffer drops the sample and reports the loss (at most once a second), a read from an
// empty buffer returns the shared empty sample. One slot always stays free, so the buffer
// holds at most capacity - 1 samples. The reader may sleep until a batch of samples is there
// (waitForSamples), so that it is not woken for every single sample.
//
// The slots hold sample objects that are recycled: a read hands out the oldest object, which
// returns to a spare list at the next read, and a write copies into the most recently spared
// object, reusing its vectors and strings. Steady-state writes therefore do not allocate, the
// objects in use stay hot in the cache, and the memory follows the samples held rather than the
// capacity: the spare list keeps at most SPARE_BYTES of samples (a thousand samples of a hundred
// channels, a score of five thousand), the objects beyond are freed.
class GenericRingBuffer : public StatusProvider {
  public:
    GenericRingBuffer(uint32_t capacity, std::string sourceName, int indexOfSource = -1,
                      RingBufferEnvironment environment = {});
    ~GenericRingBuffer() override;
    GenericRingBuffer(const GenericRingBuffer&) = delete;
    GenericRingBuffer& operator=(const GenericRingBuffer&) = delete;

    std::string name() override { return "Ringbuffer after sampling : " + m_sourceNameForBuffer; }
    std::string status() override;

    // Copies the sample in; false when the buffer was full and the sample was dropped.
    bool writeDataSample(const DataSample& sample);
    // Removes the oldest sample and returns its slot, valid until the next read; the shared
    // empty sample when nothing is held.
    const DataSample& getDataSample();
    std::vector<DataSample> getAllDataSamples();

    // For the reader: waits until at least count samples are held (at most capacity - 1 are
    // waited for), until the deadline, or until stopWaiting(). True when count are held.
    bool waitForSamples(uint32_t count, std::chrono::steady_clock::time_point deadline);
    // Ends a wait at once, and every later wait too: the reader is being stopped.
    void stopWaiting();

    // The count is read without the lock: it only changes under the lock, and a reader or
    // writer asking these questions needs no more than a consistent snapshot.
    bool isEmpty() const { return m_bufferUsedSize.load() == 0; }
    bool isFull() const { return m_bufferUsedSize.load() + 1 >= m_bufferCapacity; }
    uint32_t getSize() const { return m_bufferUsedSize.load(); }
    uint32_t getCapacity() const { return m_bufferCapacity; }
    const std::string& getSourceName() const { return m_sourceNameForBuffer; }

    bool intern_isEmpty() const { return isEmpty(); }
    bool intern_isFull() const { return isFull(); }
    uint32_t intern_getSize() const { return getSize(); }
    virtual bool intern_isBufferEightyPercentFull() const;

  private:
    static constexpr uint32_t FULL_REPORT_INTERVAL_MS = 1000;
    static constexpr std::size_t SPARE_BYTES = 1024 * 1024;
    using Slot = std::unique_ptr<DataSample>;

    void intern_reportFull();
    void intern_wakeReaderIfDue();
    Slot intern_spareSample();
    void intern_keepSpare(Slot sample);
    Slot intern_takeOldest();
    int intern_advance(int idx) const;
    uint32_t nowMillis() const;

    const uint32_t m_bufferCapacity;
    std::mutex m_bufferMutex;
    std::condition_variable m_readerWake;
    uint32_t m_readerWants = 0;  // the count a waiting reader waits for, 0 when none waits
    bool m_waitingStopped = false;
    std::atomic<uint32_t> m_bufferUsedSize{0};
    int m_readIdx = 0;
    int m_writeIdx = 0;
    uint32_t m_lastInitializationTimeMs = 0;
    const std::string m_sourceNameForBuffer;
    std::vector<Slot> m_bufferArray;   // a sample object per held sample, null otherwise
    std::vector<Slot> m_spareSamples;  // objects ready for the next writes, most recent last
    std::size_t m_spareBytes = 0;      // channelBytes() of the spare objects
    Slot m_handedOut;                  // the sample whose reference the reader may still use
    const int m_sourceIndex;
    RuntimeTests* m_diagnosis;
    std::function<uint32_t()> m_nowMillis;
};
