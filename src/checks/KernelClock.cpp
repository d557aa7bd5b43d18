/*
 * Reads the kernel's clock-sync state with a read-only ntp_adjtime call, copying the sync flag and
 * error bounds, or errno on failure, into KernelClockState.
 */
#include "checks/KernelClock.h"

#include <sys/timex.h>

#include <cerrno>

KernelClockState KernelClock::read() {
    KernelClockState state;
    timex reading{};
    reading.modes = 0;
    if (::ntp_adjtime(&reading) < 0) {
        state.errorNumber = errno;
        return state;
    }
    state.readable = true;
    state.synchronised = (reading.status & STA_UNSYNC) == 0;
    state.estimatedErrorMicros = reading.esterror;
    state.maximumErrorMicros = reading.maxerror;
    return state;
}
