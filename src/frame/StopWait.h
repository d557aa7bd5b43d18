#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Sleeps for the duration unless `stopped()` holds first. A stop that notifies `changed` ends
// the wait at once; the wait also wakes every `step`, so that a stop it is not told about (the
// process-wide shutdown) is seen within that time. Deadlines run on the steady clock.
template <typename Stopped>
void waitForStopOrTimeout(
    std::mutex& mutex, std::condition_variable& changed,
    std::chrono::steady_clock::duration duration, Stopped stopped,
    std::chrono::steady_clock::duration step = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return;
        }
        changed.wait_for(lock, std::min(deadline - now, step));
    }
}
