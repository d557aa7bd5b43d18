#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "frame/StatusProvider.h"
#include "model/DataSample.h"

class DataSamplingThread;
class GenericDataDescription;
class GenericRingBuffer;
template <typename T>
class RegistryCell;

// What every source provides to its sampling thread. The sampling thread calls HWInit() and
// initialize() once, then the four-argument read once per cycle, and shutdown() at its end.
class DataSource : public StatusProvider {
  public:
    static constexpr int READ_RESULT_ERROR_READING = -1;
    static constexpr int READ_RESULT_NO_NEW_DATA = 0;
    static constexpr int READ_RESULT_NEW_DATA = 1;
    static constexpr int READ_RESULT_BUF_STILL_EMPTY = 2;
    // The sample holds what the read of the previous cycle brought (setDeferredReads()).
    static constexpr int READ_RESULT_PREVIOUS_CYCLE = 3;
    static constexpr uint16_t MAX_READ_COUNT = 10000;

    explicit DataSource(DataSamplingThread* owner) : m_dataSamplingThread(owner) {}
    ~DataSource() override = default;

    std::string name() override { return "Name string was not overridden"; }
    std::string status() override { return "Status string was not overridden"; }

    virtual void HWInit() = 0;
    virtual void initialize() = 0;
    virtual bool initializeAndReturnStatus() { return false; }
    virtual int read(DataSample&) { return READ_RESULT_NO_NEW_DATA; }
    virtual int read(char*) { return READ_RESULT_NO_NEW_DATA; }
    // The read of every cycle: fills the sample and returns one of the READ_RESULT_ values.
    // The description is reached through its registry cell, so a replaced one is seen at once.
    virtual int read(DataSample& sample, int sourceIndex, GenericRingBuffer* sourceBuffer,
                     RegistryCell<GenericDataDescription>* dataDescriptor) = 0;
    virtual int read(int, GenericRingBuffer*, GenericRingBuffer*,
                     RegistryCell<GenericDataDescription>*) {
        return READ_RESULT_NO_NEW_DATA;
    }
    virtual void shutdown() = 0;
    virtual int getModulesCount() { return 0; }
    virtual int getTotalTerminalsCount() { return 0; }
    // True when the last read delivered no read values but the placeholder of a source that is
    // not connected; the sampling thread counts such samples apart from read ones.
    virtual bool lastReadWasPlaceholder() const { return false; }
    // Offered by the sampling thread for short periods: a source may start a cycle's request
    // and take its answer at the next cycle, so that a cycle waits once (for its due time)
    // instead of twice. Such a source answers READ_RESULT_PREVIOUS_CYCLE. Sources that cannot
    // ignore it.
    virtual void setDeferredReads(bool) {}

    // Counts 1, 2, ..., 10000 and starts again at 1; advanced at the start of every read.
    // Read by status requests on other threads; written by the sampling thread only.
    uint16_t getReadCount() const { return m_readCount.load(std::memory_order_relaxed); }
    uint16_t incrementReadCount() {
        const uint16_t current = m_readCount.load(std::memory_order_relaxed);
        const uint16_t next = current >= MAX_READ_COUNT ? 1 : static_cast<uint16_t>(current + 1);
        m_readCount.store(next, std::memory_order_relaxed);
        return next;
    }

  protected:
    DataSamplingThread* m_dataSamplingThread;
    std::atomic<uint16_t> m_readCount{0};
};
