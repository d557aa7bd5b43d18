#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checks/CommandSource.h"
#include "checks/KernelClock.h"
#include "frame/WorkerThread.h"
#include "model/Services.h"

class RuntimeTests;
class SettingsHelper;
class ShutdownEngine;
class StatusEngineFather;
class StatusEngineRest;

// Watches the machine the service runs on. A thread runs a check cycle at once when started and
// then every 65 seconds: it asks three command providers for their status through the REST
// status engine and raises or clears self-diagnosis messages:
//   1001 when the system clock is not synchronised by an active NTP service (timedatectl; where
//        timedatectl cannot run, the kernel's own synchronisation state: ClockSyncStatus),
//   1002 when the service's memory use (ps %mem of the machine's total memory) is above the
//        memory threshold,
//   1003 when the service's processor load (ps %cpu) is above the processor-load threshold.
//
// The thread registers two instances of each command provider, one with the logging status
// engine and one with the REST status engine; the validator owns them and unregisters them
// before it destroys them. The thread ends at the next turn after shutdown or destruction.
class RuntimeTestValidator {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* NTP_STATUS = "NTP synchronization status";
    static constexpr const char* CPU_USAGE = "CPU usage of vantrel";
    static constexpr const char* MEMORY_USAGE = "Memory usage of vantrel";

    // From the start of one cycle to the start of the next.
    static constexpr Clock::duration CYCLE_PERIOD = std::chrono::seconds(65);

    struct Thresholds {
        int memoryMB = 2000;            // expert.internalTests.thresholdMemoryUsageInMB
        int processorLoadPercent = 50;  // expert.internalTests.thresholdCPUPercentage
    };

    // What the checks work with. Every member left empty or null means the service's own.
    struct Environment {
        StatusEngineRest* rest = nullptr;
        StatusEngineFather* logging = nullptr;  // the process StatusEngineLogger
        Services services;                      // the registry is not used
        // Runs the commands of the providers; empty: a CommandRunner on the shutdown engine.
        CommandSource::Runner runner;
        // Reads the kernel's synchronisation state of the clock; empty: KernelClock::read.
        std::function<KernelClockState()> kernelClock;
        // Where the machine's total memory is read ("MemTotal:" in kB).
        std::string meminfoPath = "/proc/meminfo";
        // The time of the cycle schedule and of the age of a provider's status; empty: the
        // steady clock.
        std::function<Clock::time_point()> now;
        // Waits up to the given time before the schedule is looked at again; empty: a wait that
        // a stop or a shutdown ends early.
        std::function<void(Clock::duration)> pause;
    };

    // The thresholds in the settings (written with their defaults when missing).
    static Thresholds readThresholds(SettingsHelper& settings);

    // Thresholds from the process settings; the process engines and registry. Create it after
    // the status engines exist.
    RuntimeTestValidator();
    RuntimeTestValidator(Thresholds thresholds, Environment environment);
    // Stops the thread, joins it, unregisters the providers and destroys them.
    ~RuntimeTestValidator();
    RuntimeTestValidator(const RuntimeTestValidator&) = delete;
    RuntimeTestValidator& operator=(const RuntimeTestValidator&) = delete;

    // Reads the total memory, builds the two ps commands for this process and starts the
    // thread. A second call does nothing.
    void initialiseCommands();
    // Reads the machine's total memory in kB into totalMemory(); "" when it cannot be read.
    void computeTotalMemory();

    // 1003 is raised when the load in status (percent; "" counts as 0) is above the threshold,
    // cleared otherwise. A status that is not a number counts as 0 and is logged.
    void checkCPUPercentage(const std::string& status);
    // 1002 is raised when total memory × the share in status (percent) is above the threshold,
    // cleared otherwise. A value that is not a number counts as 0 and is logged.
    void checkMemoryUsage(const std::string& status);
    // true raises 1001, false clears it.
    void NotifyNTPSelfTest(bool status);

    const std::string& totalMemory() const { return m_totalMemory; }
    const std::vector<std::string>& commandCpu() const { return m_commandCpu; }
    const std::vector<std::string>& commandMemory() const { return m_commandMemory; }

  private:
    // The body of the thread.
    void run();
    void registerProviders();
    void unregisterProviders();
    // Asks each provider of m_commands once and checks its status.
    void runCycle();
    void checkStatus(const std::string& name, const std::string& statusText);
    bool stopQuestioned() const;

    const int m_ThresholdMemory;
    const int m_ThresholdProcessorLoad;
    std::vector<std::string> m_commandCpu;
    std::vector<std::string> m_commandMemory;
    const std::vector<std::string> m_commands;
    std::string m_totalMemory;

    StatusEngineRest* const m_rest;
    StatusEngineFather* const m_logging;
    RuntimeTests* const m_diagnosis;
    ShutdownEngine* const m_shutdown;
    const CommandSource::Runner m_runner;
    const std::function<KernelClockState()> m_kernelClock;
    const std::string m_meminfoPath;
    const std::function<Clock::time_point()> m_now;
    const std::function<void(Clock::duration)> m_pause;

    // Written by the thread only; read by the destructor after the join.
    std::vector<std::pair<StatusEngineFather*, std::unique_ptr<CommandSource>>> m_providers;

    WorkerThread m_worker;
};
