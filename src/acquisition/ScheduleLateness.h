#pragma once

#include <array>
#include <cstdint>

// How late the cycles of a fixed-rate loop start against their absolute schedule: a histogram
// of microseconds, exact below 1 ms, in steps of 100 µs up to 100 ms, and one bin beyond.
// Recording is a few instructions and allocates nothing; one thread records.
class ScheduleLateness {
  public:
    void record(int64_t lateMicros);

    uint64_t cycles() const { return m_cycles; }
    int64_t maxMicros() const { return m_max; }
    // The smallest lateness that fraction (0..1] of the cycles do not exceed; the bin's upper
    // edge above 1 ms, the maximum beyond 100 ms.
    int64_t percentileMicros(double fraction) const;

  private:
    static constexpr int FINE_BINS = 1000;   // 0 .. 999 µs
    static constexpr int COARSE_BINS = 990;  // 1 ms .. 100 ms in 100 µs steps
    std::array<uint32_t, FINE_BINS + COARSE_BINS + 1> m_bins{};
    uint64_t m_cycles = 0;
    int64_t m_max = 0;
};
