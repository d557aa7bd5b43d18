#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checks/CommandRunner.h"
#include "checks/KernelClock.h"

// The status document of the clock check and what the check reads from it.
//
// When timedatectl ran (it finished with status 0) the document holds its output lines,
// "line1", "line2", ..., and the check walks them. Where timedatectl cannot run (not
// installed, no systemd as in most containers, a hung bus), the kernel's own synchronisation
// state decides instead. The member READ_FROM says which way was used:
//
//   { "Clock synchronization read from": "timedatectl", "line1": ..., ... }
//   { "Clock synchronization read from": "kernel", "Kernel clock synchronized": "yes",
//     "Kernel estimated error in microseconds": "1200",
//     "Kernel maximum error in microseconds": "35000", "line1": <why timedatectl did not
//     serve>, ... }
//
// When the kernel cannot be asked either, "Kernel clock synchronized" is "unknown" and
// "Kernel clock error" gives the reason.
class ClockSyncStatus {
  public:
    static constexpr const char* READ_FROM = "Clock synchronization read from";
    static constexpr const char* FROM_TIMEDATECTL = "timedatectl";
    static constexpr const char* FROM_KERNEL = "kernel";
    static constexpr const char* KERNEL_SYNCHRONIZED = "Kernel clock synchronized";
    static constexpr const char* KERNEL_ESTIMATED_ERROR = "Kernel estimated error in microseconds";
    static constexpr const char* KERNEL_MAXIMUM_ERROR = "Kernel maximum error in microseconds";
    static constexpr const char* KERNEL_ERROR = "Kernel clock error";
    // The lines of a synchronised clock in the output of timedatectl.
    static constexpr const char* CLOCK_SYNCHRONIZED_LINE = "System clock synchronized: yes";
    static constexpr const char* NTP_ACTIVE_LINE = "NTP service: active";

    // The document for a run of the command; the kernel is read only when the command did not
    // serve.
    static std::string document(const CommandRunner::Result& result,
                                const std::vector<std::string>& command,
                                const std::function<KernelClockState()>& readKernel);

    // What the check finds in a document.
    struct Reading {
        // The value that shows the clock is not synchronised; nothing when none does.
        std::optional<std::string> finding;
        // Set when the state could not be read at all: the reason (no finding then).
        std::optional<std::string> unreadable;
    };
    // Throws when the text is not JSON.
    static Reading read(const std::string& documentText);
};
