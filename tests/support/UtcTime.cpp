#include "support/UtcTime.h"

#include <ctime>

namespace testsupport {

int64_t utcMicros(int hour, int minute, int second, int millis) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 12;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return (static_cast<int64_t>(timegm(&t)) * 1000 + millis) * 1000;
}

}  // namespace testsupport
