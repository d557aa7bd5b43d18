// Preloaded into the service by tests to step its wall clock: every reading of the real-time
// clock is moved back by the number of seconds written in the file named by
// VANTREL_TEST_CLOCK_SHIFT_FILE (read again at most every 20 ms). The monotonic clock is left
// alone, as a real step of the system clock leaves it.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

ClockGettime realClockGettime() {
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

std::atomic<long> g_shift{0};
std::atomic<long> g_readAtMillis{-1000};

long shiftSeconds() {
    struct timespec now {};
    realClockGettime()(CLOCK_MONOTONIC, &now);
    const long millis = now.tv_sec * 1000 + now.tv_nsec / 1000000;
    if (millis - g_readAtMillis.load() >= 20) {
        g_readAtMillis.store(millis);
        if (const char* path = std::getenv("VANTREL_TEST_CLOCK_SHIFT_FILE")) {
            if (FILE* file = std::fopen(path, "r")) {
                long seconds = 0;
                if (std::fscanf(file, "%ld", &seconds) == 1) {
                    g_shift.store(seconds);
                }
                std::fclose(file);
            }
        }
    }
    return g_shift.load();
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* time) noexcept {
    const int result = realClockGettime()(id, time);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        time->tv_sec -= shiftSeconds();
    }
    return result;
}

extern "C" int gettimeofday(struct timeval* tv, void*) noexcept {
    struct timespec now {};
    const int result = clock_gettime(CLOCK_REALTIME, &now);
    if (result == 0 && tv != nullptr) {
        tv->tv_sec = now.tv_sec;
        tv->tv_usec = now.tv_nsec / 1000;
    }
    return result;
}

extern "C" time_t time(time_t* out) noexcept {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}
