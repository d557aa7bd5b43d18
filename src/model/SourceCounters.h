#pragma once

#include <atomic>
#include <cstdint>

// What one source's pipeline has counted since the process started. The registry keeps one
// block per source for the whole run, so the counts go on across pipeline rebuilds; each
// component adds to its own fields from its own thread, and readers (the metrics route) load
// them at any time. Relaxed order is enough: every field stands alone.
struct SourceCounters {
    // Sampling thread: reads that brought a sample of read values, reads that brought only the
    // placeholder of a source that is not connected (1e-22 in every channel), and where each
    // sample went.
    std::atomic<uint64_t> samplesRead{0};
    std::atomic<uint64_t> samplesPlaceholder{0};
    std::atomic<uint64_t> samplesStored{0};       // written into the ring buffer
    std::atomic<uint64_t> samplesDroppedFull{0};  // lost because the ring buffer was full
    // MQTT writer: samples the broker acknowledged, samples the sink lost, and the samples its
    // store holds now (set by the writer; a level, not a count).
    std::atomic<uint64_t> samplesPublished{0};
    std::atomic<uint64_t> samplesDroppedBySink{0};
    std::atomic<uint64_t> samplesInStore{0};
    // OPC UA source: Read service calls and those that failed.
    std::atomic<uint64_t> opcReadRequests{0};
    std::atomic<uint64_t> opcReadErrors{0};
    // A source with a connection of its own (OPC UA: the server) sets this while that
    // connection is not up; a level, not a count. Sources without one leave it false.
    std::atomic<bool> peerDisconnected{false};

    static void add(std::atomic<uint64_t>& counter, uint64_t amount = 1) {
        counter.fetch_add(amount, std::memory_order_relaxed);
    }
    static uint64_t load(const std::atomic<uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    }
};
