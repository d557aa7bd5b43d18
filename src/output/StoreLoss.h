#pragma once

#include <cstdint>
#include <string>

// What a call had to give up to stay within the store's bounds.
struct StoreLoss {
    static constexpr const char* FULL = "the store is full";
    uint64_t packets = 0;
    uint64_t samples = 0;
    uint64_t bytes = 0;        // of damaged records skipped
    std::string reason;        // empty when nothing was lost
    bool writeFailed = false;  // the store's files could not be written

    // One packet of `samples` given up; the first reason given is the one kept.
    void add(uint64_t lostSamples, const std::string& why) {
        ++packets;
        samples += lostSamples;
        if (reason.empty()) reason = why;
    }
};
