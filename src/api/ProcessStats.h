#pragma once

#include <cstdint>
#include <optional>

// The figures of the running process that the metrics route reports, read from /proc.
struct ProcessStats {
    double startTimeSeconds = 0;  // since the Unix epoch
    uint64_t residentBytes = 0;
    double cpuSeconds = 0;  // user and system time

    // Nothing when /proc cannot be read.
    static std::optional<ProcessStats> readSelf();
};
