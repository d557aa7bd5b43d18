// One writer and one reader thread move 1,000,000 samples through a queue of the capacity the
// registry gives a single source. The ring buffer is measured against the plain reference, a
// std::mutex with a std::deque<DataSample>, in the same run. The counter "allocs_per_sample"
// comes from a global operator new that counts every heap allocation during the transfer.
//
// Run: cmake --build --preset default --target RingBufferBench && build/default/bin/RingBufferBench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "diagnosis/RuntimeTests.h"
#include "model/GenericRingBuffer.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}

// The replacements pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int SAMPLES = 1000000;
constexpr uint32_t CAPACITY = 100000;

DataSample prototype(int channels) {
    DataSample sample(channels);
    for (int c = 0; c < channels; ++c) {
        sample.setValue(c, 0.5 * c);
    }
    return sample;
}

// The reference: what a straightforward locked queue costs.
class DequeQueue {
  public:
    bool write(const DataSample& sample) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_samples.size() + 1 >= CAPACITY) {
            return false;
        }
        m_samples.push_back(sample);
        return true;
    }
    bool read(DataSample& out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_samples.empty()) {
            return false;
        }
        out = m_samples.front();
        m_samples.pop_front();
        return true;
    }

  private:
    std::mutex m_mutex;
    std::deque<DataSample> m_samples;
};

// Moves SAMPLES samples from a writer thread to this thread; returns the checksum of stamps.
template <typename Write, typename Read>
int64_t moveSamples(DataSample& sample, Write& write, Read& read) {
    std::thread writer([&] {
        for (int i = 0; i < SAMPLES;) {
            sample.setUnixTimeStamp(i);
            if (write(sample)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int64_t checksum = 0;
    for (int received = 0; received < SAMPLES;) {
        int64_t stamp = 0;
        if (read(stamp)) {
            checksum += stamp;
            ++received;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    return checksum;
}

template <typename Write, typename Read>
void transfer(benchmark::State& state, Write write, Read read) {
    DataSample sample = prototype(static_cast<int>(state.range(0)));
    moveSamples(sample, write, read);  // warm-up: the steady state is what counts
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        benchmark::DoNotOptimize(moveSamples(sample, write, read));
        allocations += g_allocations.load() - before;
    }
    state.SetItemsProcessed(state.iterations() * SAMPLES);
    state.counters["allocs_per_sample"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * SAMPLES);
}

void BM_RingBuffer(benchmark::State& state) {
    RuntimeTests diagnosis;
    GenericRingBuffer buffer(CAPACITY, "bench (MQTT)", 0,
                             RingBufferEnvironment{&diagnosis, nullptr});
    transfer(
        state,
        [&](const DataSample& s) {
            if (buffer.isFull()) {
                return false;
            }
            buffer.writeDataSample(s);
            return true;
        },
        [&](int64_t& stamp) {
            if (buffer.isEmpty()) {
                return false;
            }
            stamp = buffer.getDataSample().getUnixTimeStamp();
            return true;
        });
}

void BM_MutexDeque(benchmark::State& state) {
    DequeQueue queue;
    DataSample out;
    transfer(
        state, [&](const DataSample& s) { return queue.write(s); },
        [&](int64_t& stamp) {
            if (!queue.read(out)) {
                return false;
            }
            stamp = out.getUnixTimeStamp();
            return true;
        });
}

}  // namespace

BENCHMARK(BM_RingBuffer)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutexDeque)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
