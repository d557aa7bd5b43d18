#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

class VantrelMetaInformation;
class RuntimeTests;
class ShutdownEngine;

// What the parts of the service share: the process registry, the self-diagnosis registry, the
// shutdown engine and the steady clock every duration is measured with. A part is given one of
// these; whatever is left empty is the process-wide instance (the clock: std::chrono's).
struct Services {
    using Clock = std::chrono::steady_clock;

    Services(VantrelMetaInformation* registry_ = nullptr, RuntimeTests* diagnosis_ = nullptr,
             ShutdownEngine* shutdown_ = nullptr,
             std::function<Clock::time_point()> steadyNow_ = {})
        : registry(registry_),
          diagnosis(diagnosis_),
          shutdown(shutdown_),
          steadyNow(std::move(steadyNow_)) {}

    VantrelMetaInformation* registry = nullptr;
    RuntimeTests* diagnosis = nullptr;
    ShutdownEngine* shutdown = nullptr;
    std::function<Clock::time_point()> steadyNow;

    // Each service, or the process-wide instance where it is empty. Only the one asked for is
    // looked up: the process-wide shutdown engine takes over SIGTERM when it is first used.
    VantrelMetaInformation* registryOrProcess() const;
    RuntimeTests* diagnosisOrProcess() const;
    ShutdownEngine* shutdownOrProcess() const;
    // The same services with every empty one filled in.
    Services resolved() const;

    Clock::time_point now() const { return steadyNow ? steadyNow() : Clock::now(); }
    int64_t nowMillis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch())
            .count();
    }
};
