#pragma once

// What the kernel itself knows about the synchronisation of the system clock: the state that
// an NTP daemon (chrony, ntpd, systemd-timesyncd) keeps up to date through ntp_adjtime. It can
// be read without privileges and without systemd, also inside a container, where it is the
// host's clock.
struct KernelClockState {
    // False when the kernel could not be asked; errorNumber says why.
    bool readable = false;
    int errorNumber = 0;
    // The unsynchronised flag (STA_UNSYNC) is clear: a daemon disciplines the clock.
    bool synchronised = false;
    // The kernel's estimated and maximum error of the clock, in microseconds.
    long estimatedErrorMicros = 0;
    long maximumErrorMicros = 0;
};

class KernelClock {
  public:
    // Reads the state without changing anything (ntp_adjtime with no modes set).
    static KernelClockState read();
};
