#include "acquisition/ScheduleLateness.h"

#include <algorithm>
#include <cmath>

void ScheduleLateness::record(int64_t lateMicros) {
    lateMicros = std::max<int64_t>(lateMicros, 0);
    std::size_t bin;
    if (lateMicros < FINE_BINS) {
        bin = static_cast<std::size_t>(lateMicros);
    } else {
        bin = static_cast<std::size_t>(
            FINE_BINS + std::min<int64_t>((lateMicros - FINE_BINS) / 100, COARSE_BINS));
    }
    ++m_bins[bin];
    ++m_cycles;
    m_max = std::max(m_max, lateMicros);
}

int64_t ScheduleLateness::percentileMicros(double fraction) const {
    if (m_cycles == 0) return 0;
    const auto wanted = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(m_cycles)));
    uint64_t seen = 0;
    for (std::size_t bin = 0; bin < m_bins.size(); ++bin) {
        seen += m_bins[bin];
        if (seen < std::max<uint64_t>(wanted, 1)) continue;
        if (bin < FINE_BINS) return static_cast<int64_t>(bin);
        if (bin == m_bins.size() - 1) return m_max;
        return std::min<int64_t>(FINE_BINS + static_cast<int64_t>(bin - FINE_BINS + 1) * 100,
                                 m_max);
    }
    return m_max;
}
