#pragma once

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
// holds at most capacity - 1 samples.
//
// A write copies into the slot, reusing the slot's vectors and strings, so steady-state
// writes do not allocate. Slots are created on first use, and whenever a read empties the
// buffer both positions go back to the front: with a reader that keeps up, only the first
// few slots ever hold samples and the memory follows what is held, not the capacity.
class GenericRingBuffer : public StatusProvider {
public:
    GenericRingBuffer(uint32_t capacity, std::string sourceName, int indexOfSource = -1,
                      RingBufferEnvironment environment = {});
    ~GenericRingBuffer() override;
    GenericRingBuffer(const GenericRingBuffer&) = delete;
    GenericRingBuffer& operator=(const GenericRingBuffer&) = delete;

    std::string name() override { return "Ringbuffer after sampling : " + m_sourceNameForBuffer; }
    std::string status() override;

    void writeDataSample(const DataSample& sample);
    // Removes the oldest sample and returns its slot, valid until the next read; the shared
    // empty sample when nothing is held.
    const DataSample& getDataSample();
    std::vector<DataSample> getAllDataSamples();

    bool isEmpty();
    bool isFull();
    uint32_t getSize();
    uint32_t getCapacity() const { return m_bufferCapacity; }
    const std::string& getSourceName() const { return m_sourceNameForBuffer; }

    bool intern_isEmpty() const { return m_bufferUsedSize == 0; }
    bool intern_isFull() const { return m_bufferUsedSize + 1 >= m_bufferCapacity; }
    uint32_t intern_getSize() const { return m_bufferUsedSize; }
    virtual bool intern_isBufferEightyPercentFull() const;

private:
    static constexpr uint32_t FULL_REPORT_INTERVAL_MS = 1000;
    static constexpr int NO_SLOT = -1;

    void intern_reportFull();
    DataSample& intern_slot(int idx);
    int intern_advance(int idx) const;
    void intern_rewindIfEmpty();
    uint32_t nowMillis() const;

    const uint32_t m_bufferCapacity;
    std::mutex m_bufferMutex;
    uint32_t m_bufferUsedSize = 0;
    int m_readIdx = 0;
    int m_writeIdx = 0;
    int m_handedOutIdx = NO_SLOT;  // slot whose reference the reader may still hold
    uint32_t m_lastInitializationTimeMs = 0;
    const std::string m_sourceNameForBuffer;
    std::vector<std::unique_ptr<DataSample>> m_bufferArray;
    const int m_sourceIndex;
    RuntimeTests* m_diagnosis;
    std::function<uint32_t()> m_nowMillis;
};
