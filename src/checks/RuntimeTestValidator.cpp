/*
 * Runs the machine self-checks on a worker thread. initialiseCommands reads MemTotal, builds the
 * two ps commands and starts the thread. The thread first registers the command providers with
 * both status engines. Then, once per cycle, it reads each named status back from the REST engine
 * and raises or clears 1001, 1002 or 1003. The clock status goes through ClockSyncStatus; the
 * processor and memory statuses are JSON whose line2 field holds the ps value. Time, pause,
 * runner, kernel reader and meminfo path come from Environment, so a test can drive the schedule.
 */
#include "checks/RuntimeTestValidator.h"

#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "checks/ClockSyncStatus.h"
#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "settings/SettingsHelper.h"
#include "status/StatusEngineLogger.h"
#include "status/StatusEngineRest.h"

namespace {

constexpr const char* MEMTOTAL_KEY = "MemTotal:";

// The whole text (white space around it aside) as a finite decimal number.
std::optional<double> toNumber(std::string_view text) {
    constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // Trims only the ends: " 12.5\n" becomes "12.5", while white space inside the text makes the
    // parse below fail.
    text = text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects partial parses and infinities: "12.5%" stops at "%", and "inf" parses but is not
    // finite.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

RuntimeTestValidator::Thresholds RuntimeTestValidator::readThresholds(SettingsHelper& settings) {
    const Thresholds defaults;
    return {settings.getInt("expert.internalTests.thresholdMemoryUsageInMB", defaults.memoryMB),
            settings.getInt("expert.internalTests.thresholdCPUPercentage",
                            defaults.processorLoadPercent)};
}

RuntimeTestValidator::RuntimeTestValidator()
    : RuntimeTestValidator(readThresholds(*SettingsHelper::getInstance()), Environment()) {}

// Members are built in declaration order, not this list's order. m_shutdown precedes m_runner, so
// the default CommandRunner gets the set pointer. m_worker comes last, which holds because m_pause
// touches it only when called. The ps commands stay empty until initialiseCommands.
RuntimeTestValidator::RuntimeTestValidator(Thresholds thresholds, Environment environment)
    : m_ThresholdMemory(thresholds.memoryMB),
      m_ThresholdProcessorLoad(thresholds.processorLoadPercent),
      m_commands{NTP_STATUS, CPU_USAGE, MEMORY_USAGE},
      m_rest(environment.rest != nullptr ? environment.rest : StatusEngineRest::getInstance()),
      m_logging(environment.logging != nullptr ? environment.logging
                                               : StatusEngineLogger::getInstance()),
      m_diagnosis(environment.services.diagnosisOrProcess()),
      m_shutdown(environment.services.shutdownOrProcess()),
      m_runner(environment.runner
                   ? std::move(environment.runner)
                   : [runner = CommandRunner(m_shutdown)](
                         const std::vector<std::string>& argv) { return runner.run(argv); }),
      m_kernelClock(environment.kernelClock ? std::move(environment.kernelClock)
                                            : std::function<KernelClockState()>(KernelClock::read)),
      m_meminfoPath(std::move(environment.meminfoPath)),
      m_now(environment.now ? std::move(environment.now) : [] { return Clock::now(); }),
      m_pause(environment.pause ? std::move(environment.pause)
                                : [this](Clock::duration duration) { m_worker.waitFor(duration); }),
      m_worker(m_shutdown) {}

RuntimeTestValidator::~RuntimeTestValidator() {
    serviceLogger()->info("RuntimeTestValidator::~RuntimeTestValidator()");
    // Joining first means the thread can no longer be registering or using providers, so the
    // unregister below sees all of m_providers.
    m_worker.stop();
    unregisterProviders();
}

void RuntimeTestValidator::initialiseCommands() {
    if (m_worker.started()) {
        return;
    }
    computeTotalMemory();
    const std::string pid = std::to_string(::getpid());
    // Built before the thread starts because registerProviders copies them; for pid 4242 the CPU
    // command is ps -p 4242 -o %cpu.
    m_commandCpu = {"ps", "-p", pid, "-o", "%cpu"};
    m_commandMemory = {"ps", "-p", pid, "-o", "%mem"};
    m_worker.start([this] { run(); });
}

void RuntimeTestValidator::computeTotalMemory() {
    m_totalMemory.clear();
    std::ifstream meminfo(m_meminfoPath);
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        std::string value;
        // Takes the second token of the first line whose first token is exactly "MemTotal:", so
        // "MemTotal:  16318480 kB" gives "16318480".
        if (fields >> key >> value && key == MEMTOTAL_KEY) {
            m_totalMemory = value;
            return;
        }
    }
    // Also reached when the file cannot be opened; m_totalMemory then stays empty, so
    // checkMemoryUsage counts 0 MB and logs on every cycle.
    serviceLogger()->error(
        "RuntimeTestValidator::computeTotalMemory() : No total memory found in {}", m_meminfoPath);
}

void RuntimeTestValidator::run() {
    registerProviders();
    std::optional<Clock::time_point> lastStart;  // none yet: the first cycle runs at once
    while (!stopQuestioned()) {
        const Clock::time_point now = m_now();
        // Scheduled start to start: a cycle begun at 0 s and found at 10 s waits 55 s; a cycle
        // that took over 65 s lets the next one begin at once.
        if (lastStart && now - *lastStart < CYCLE_PERIOD) {
            m_pause(*lastStart + CYCLE_PERIOD - now);
            // The pause may end early on a stop, so the stop and the time are looked at again.
            continue;
        }
        lastStart = now;
        runCycle();
    }
    serviceLogger()->info("RuntimeTestValidator::run() : The runtime checks have ended.");
}

void RuntimeTestValidator::registerProviders() {
    // Only the clock provider gets a Describe, which passes the timedatectl result and the
    // kernel-clock reader to ClockSyncStatus::document; the other two keep an empty one.
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {NTP_STATUS, {"timedatectl"}}, {CPU_USAGE, m_commandCpu}, {MEMORY_USAGE, m_commandMemory}};
    StatusEngineFather* const engines[] = {m_logging, m_rest};
    for (const auto& [name, command] : commands) {
        CommandSource::Describe describe;
        if (name == NTP_STATUS) {
            describe = [this, command = command](const CommandRunner::Result& result) {
                return ClockSyncStatus::document(result, command, m_kernelClock);
            };
        }
        for (StatusEngineFather* engine : engines) {
            auto provider =
                std::make_unique<CommandSource>(name, command, m_runner, m_now, describe);
            // Registered before the unique_ptr moves into m_providers; the move leaves the
            // object's address, and so the engine's pointer, unchanged.
            engine->registerStatusProvider(provider.get());
            m_providers.emplace_back(engine, std::move(provider));
        }
    }
}

void RuntimeTestValidator::unregisterProviders() {
    for (auto& [engine, provider] : m_providers) {
        engine->unRegisterStatusProvider(provider.get());
    }
    m_providers.clear();
}

void RuntimeTestValidator::runCycle() {
    // The stop is checked before each name so that a shutdown need not wait out the cycle.
    for (const std::string& name : m_commands) {
        if (stopQuestioned()) {
            return;
        }
        try {
            checkStatus(name, m_rest->getStatusByName(name));
        } catch (const std::exception&) {
            serviceLogger()->error("Incorrect status returned for {}", name);
        }
    }
}

void RuntimeTestValidator::checkStatus(const std::string& name, const std::string& statusText) {
    if (name == NTP_STATUS) {
        const ClockSyncStatus::Reading reading = ClockSyncStatus::read(statusText);
        if (reading.finding) {
            serviceLogger()->info("Incorrect value for NTP synchronization status: {}",
                                  *reading.finding);
        } else if (reading.unreadable) {
            serviceLogger()->warn(
                "RuntimeTestValidator : The clock's synchronisation could not be read: {}",
                *reading.unreadable);
        }
        // Only a finding raises 1001; an unreadable status has none, so it is warned about and
        // 1001 is cleared.
        NotifyNTPSelfTest(reading.finding.has_value());
        return;
    }
    boost::property_tree::ptree lines;
    std::istringstream in(statusText);
    boost::property_tree::read_json(in, lines);
    const auto line2 = lines.get_child_optional("line2");
    if (!line2) {
        return;
    }
    if (name == CPU_USAGE) {
        checkCPUPercentage(line2->data());
    } else if (name == MEMORY_USAGE) {
        checkMemoryUsage(line2->data());
    }
}

void RuntimeTestValidator::checkCPUPercentage(const std::string& status) {
    double load = 0;
    // An empty status counts as 0 silently, a non-number as 0 with a log line; both clear 1003.
    if (!status.empty()) {
        if (const auto number = toNumber(status)) {
            load = *number;
        } else {
            serviceLogger()->error(
                "checkCPUPercentage : Error during convertion from string to double. Status is {}",
                status);
        }
    }
    // Strictly greater: with the default 50, "50.0" clears and "63.2" raises.
    if (load > m_ThresholdProcessorLoad) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::CPU_THRESHOLD_EXCEEDED,
            "CPU load is greater than " + std::to_string(m_ThresholdProcessorLoad) +
                "%.(Probable Cause: Low value of ThresholdCPUPercentage kept in settings.xml or "
                "too many vantrel instances running)",
            RuntimeTests::CRITICAL);
    } else {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::CPU_THRESHOLD_EXCEEDED, false);
    }
}

void RuntimeTestValidator::checkMemoryUsage(const std::string& status) {
    double usedMB = 0;
    const auto totalKB = toNumber(m_totalMemory);
    const auto percent = toNumber(status);
    if (totalKB && percent) {
        // The status is a percent of the kB total: 16318480 kB and "12.5" give 15936.02 MB × 0.125
        // ≈ 1992 MB, under the default 2000, so 1002 is cleared; a missing value gives 0 MB.
        usedMB = (*totalKB / 1024.0) * (*percent / 100.0);
    } else {
        serviceLogger()->error("checkMemoryUsage : Error during convertion from string to double");
    }
    if (usedMB > m_ThresholdMemory) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::MEMORY_THRESHOLD_EXCEEDED,
            "Memory Used is greater than " + std::to_string(m_ThresholdMemory) +
                "MB.(Probable Cause: Low value of threshold memory kept in settings.xml or too "
                "many vantrel instances running)",
            RuntimeTests::CRITICAL);
    } else {
        // false makes the clear take the diagnosis lock; RuntimeTests may still keep the message
        // until its hold time since the last raise has passed.
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::MEMORY_THRESHOLD_EXCEEDED, false);
    }
}

void RuntimeTestValidator::NotifyNTPSelfTest(bool status) {
    if (status) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(diagnosis::SYSTEM_TIME_NOT_SYNCHRONIZED,
                                                   diagnosis::text::SYSTEM_TIME_NOT_SYNCHRONIZED,
                                                   RuntimeTests::CRITICAL);
    } else {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::SYSTEM_TIME_NOT_SYNCHRONIZED,
                                                       false);
    }
}

bool RuntimeTestValidator::stopQuestioned() const { return m_worker.stopRequested(); }
