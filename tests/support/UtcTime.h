#pragma once

#include <cstdint>

namespace testsupport {

// The recordings' day, 2024-06-12, at the given time of day (UTC), in microseconds since the
// epoch.
int64_t utcMicros(int hour, int minute = 0, int second = 0, int millis = 0);

}  // namespace testsupport
