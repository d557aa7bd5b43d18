/*
 * Tests RuntimeTestValidator, which runs three status providers in a cycle: clock synchronisation,
 * this process's processor load and its memory share. From them it raises or clears self-diagnosis
 * messages 1001, 1002 and 1003 in RuntimeTests. Every outside dependency comes in through
 * Environment: ScriptedCommands stands in for the programs, a fixed KernelClockState for the
 * kernel query, and a temporary meminfo file sets the machine's total memory. ManualClock drives
 * both the check schedule and the registry's wall time. Tests either call single checks directly,
 * or start the thread with initialiseCommands and step time with runUntil, which waits until the
 * thread stalls before messages, logs and both engines are inspected. A few tests use the real
 * clock or the real commands instead.
 */
#include "checks/RuntimeTestValidator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/ShutdownEngine.h"
#include "model/VantrelMetaInformation.h"
#include "status/StatusEngineFather.h"
#include "status/StatusEngineRest.h"
#include "status/StatusTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = RuntimeTestValidator::Clock;
using Outcome = CommandRunner::Outcome;
using statustest::EVENT_DEADLINE;
using statustest::LogTail;

// The provider names also serve as keys in ScriptedCommands and as the names looked up on the REST
// engine.
constexpr const char* NTP = RuntimeTestValidator::NTP_STATUS;
constexpr const char* CPU = RuntimeTestValidator::CPU_USAGE;
constexpr const char* MEMORY = RuntimeTestValidator::MEMORY_USAGE;

// 2023-11-14T22:13:20Z, in microseconds: the wall time of the hand-driven clock's start.
constexpr int64_t START_MICROS = 1'700'000'000'000'000;

// These are the messages as raised with thresholds of 50 % load and 2000 MB memory; the number in
// each text follows the configured threshold.
const std::string CPU_TEXT_50 =
    "CPU load is greater than 50%.(Probable Cause: Low value of ThresholdCPUPercentage kept in "
    "settings.xml or too many vantrel instances running)";
const std::string MEMORY_TEXT_2000 =
    "Memory Used is greater than 2000MB.(Probable Cause: Low value of threshold memory kept in "
    "settings.xml or too many vantrel instances running)";
const std::string NTP_TEXT =
    "System time is not in sync.(Probable Cause: Check if NTP server is configured and set up)";
// This prefix starts the log line; the offending line follows it, and the log line ends with a
// newline.
const std::string NTP_FINDING = "Incorrect value for NTP synchronization status: ";

// What timedatectl prints on a synchronised machine.
const std::string SYNCHRONISED =
    "               Local time: Tue 2023-11-14 22:13:20 UTC\n"
    "           Universal time: Tue 2023-11-14 22:13:20 UTC\n"
    "                 RTC time: Tue 2023-11-14 22:13:20\n"
    "                Time zone: Etc/UTC (UTC, +0000)\n"
    "System clock synchronized: yes\n"
    "              NTP service: active\n"
    "          RTC in local TZ: no\n";

// computeTotalMemory reads only the MemTotal figure; the other lines have to be skipped.
std::string meminfo(const std::string& totalKB) {
    return "MemTotal:       " + totalKB +
           " kB\nMemFree:         1048576 kB\nMemAvailable:    2097152 kB\n";
}

// The text of the active message with the code; nothing when it is not active.
std::optional<std::string> activeText(RuntimeTests& diagnosis, int code) {
    // Parses the registry's status JSON and scans its messages for the code; the first match's
    // messageForUI is returned.
    Json::Value document;
    std::istringstream in(diagnosis.status());
    in >> document;
    for (const auto& message : document["messages"]) {
        if (message["code"].asInt() == code) {
            return message["messageForUI"].asString();
        }
    }
    return std::nullopt;
}

// Leaves the exit status at its default, which makes this an ordinary finished run.
CommandRunner::Result finished(std::string output) {
    return {Outcome::FINISHED, 0, std::move(output)};
}

// Stands in for the programs the checks run: answers timedatectl and the two ps commands from
// scripts (each answer is used once, the last one for ever), and records every call.
class ScriptedCommands {
  public:
    using Script = std::deque<CommandRunner::Result>;

    // With these defaults every check passes: a synchronised clock, 0.5 % load and 1.0 % memory,
    // which is about 82 MB of 8192 MB.
    ScriptedCommands() {
        m_scripts[NTP] = {finished(SYNCHRONISED)};
        m_scripts[CPU] = {finished("%CPU\n 0.5\n")};
        m_scripts[MEMORY] = {finished("%MEM\n 1.0\n")};
    }

    void script(const std::string& name, Script answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces the whole queue for that command, defaults included.
        m_scripts[name] = std::move(answers);
    }

    CommandSource::Runner runner() {
        // The runner holds this, so ScriptedCommands must outlive every runner it hands out.
        return [this](const std::vector<std::string>& argv) { return answer(argv); };
    }

    std::vector<std::vector<std::string>> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t callCount(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts[name];
    }
    bool waitForCalls(const std::string& name, size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait uses a predicate, so a notify that came before the wait is not missed.
        return m_called.wait_for(lock, EVENT_DEADLINE, [&] { return m_counts[name] >= count; });
    }

  private:
    static std::string nameOf(const std::vector<std::string>& argv) {
        // Commands are told apart by shape: timedatectl by its first word, the two ps calls by
        // their last argument. Anything not ending in "%cpu" counts as memory.
        if (argv.front() == "timedatectl") return NTP;
        return argv.back() == "%cpu" ? CPU : MEMORY;
    }

    CommandRunner::Result answer(const std::vector<std::string>& argv) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(argv);
        const std::string name = nameOf(argv);
        ++m_counts[name];
        m_called.notify_all();
        Script& answers = m_scripts[name];
        // Copied before popping, since pop_front would destroy the front element.
        const CommandRunner::Result result = answers.front();
        if (answers.size() > 1) {
            answers.pop_front();
        }
        return result;
    }

    std::mutex m_mutex;
    std::condition_variable m_called;
    std::map<std::string, Script> m_scripts;
    std::map<std::string, size_t> m_counts;
    std::vector<std::vector<std::string>> m_calls;
};

// The schedule's clock, moved by hand: a pause moves it on, but never past the time the test
// allows; there the check thread stalls (it keeps pausing without time passing) until the test
// allows more. The self-diagnosis registry reads the same time as wall-clock time.
class ManualClock {
  public:
    Clock::time_point now() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    Clock::duration elapsed() { return now() - START; }
    // START maps to START_MICROS, so 65 s after START reads as START_MICROS + 65000000.
    int64_t wallMicros() {
        return START_MICROS +
               std::chrono::duration_cast<std::chrono::microseconds>(elapsed()).count();
    }

    void pause(Clock::duration duration) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A pause that stays within the limit moves time on and returns at once. The thread
            // therefore runs through due work without real waiting.
            if (m_now + duration <= m_limit) {
                m_now += duration;
                return;
            }
            // Otherwise time stops exactly at the limit and the stall is flagged.
            m_now = m_limit;
            m_stalled = true;
        }
        // Notified after the lock is released, so the woken waiter can take the mutex at once.
        m_changed.notify_all();
        // This 1 ms real sleep keeps the repeated stalled pauses from spinning the processor.
        std::this_thread::sleep_for(1ms);
    }

    // For tests without a check thread: sets the time directly.
    void moveTo(Clock::duration sinceStart) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now = START + sinceStart;
    }

    void allowUntil(Clock::duration sinceStart) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_limit = START + sinceStart;
        // Clearing the flag makes waitUntilStalled wait for the thread to reach the new limit,
        // instead of returning on the old stall.
        m_stalled = false;
    }
    // Waits until the thread has used up the allowed time (so whatever was due has run).
    bool waitUntilStalled() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_DEADLINE, [&] { return m_stalled; });
    }

  private:
    // All test durations are measured from START, 1000 h past the clock's epoch.
    static inline const Clock::time_point START = Clock::time_point() + 1000h;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_now = START;
    // The limit starts at START, so the thread's first pause of any length stalls.
    Clock::time_point m_limit = START;
    bool m_stalled = false;
};

// A status engine that only records what is registered with it.
class RecordingEngine : public StatusEngineFather {
  public:
    void registerStatusProvider(StatusProvider* provider) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_registered.push_back(provider);
    }
    void registerStatusProviderOnce(StatusProvider* provider) override {
        // Recorded like a plain registration; a provider registered twice is not filtered out.
        registerStatusProvider(provider);
    }
    bool unRegisterStatusProvider(StatusProvider* provider) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unregistered.push_back(provider);
        // std::erase returns how many entries it removed, so unregistering an unknown provider
        // gives false.
        return std::erase(m_registered, provider) > 0;
    }
    // The engine has no pass of its own; askAll stands in for one when a test needs it.
    void run() override {}

    std::vector<std::string> registeredNames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> names;
        for (StatusProvider* provider : m_registered) {
            names.push_back(provider->name());
        }
        return names;
    }
    size_t unregisteredCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unregistered.size();
    }
    // Asks every registered provider for its status, as the logging engine's pass does.
    void askAll() {
        // Each status() is called under the engine's lock, and its result is discarded; only the
        // commands it runs matter.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (StatusProvider* provider : m_registered) {
            provider->status();
        }
    }

  private:
    std::mutex m_mutex;
    std::vector<StatusProvider*> m_registered;
    std::vector<StatusProvider*> m_unregistered;
};

// Everything the checks work with, made for the test: engines, registry, scripted commands, a
// hand-driven clock and a meminfo file of an 8 GB machine.
class RuntimeTestValidatorTest : public testing::Test {
  protected:
    // Every test starts on an 8 GB machine: 8388608 kB, which is 8192 MB.
    void SetUp() override { writeMeminfo("8388608"); }

    void writeMeminfo(const std::string& totalKB) {
        testsupport::writeFile(meminfoPath(), meminfo(totalKB));
    }
    std::string meminfoPath() const { return m_dir.path() + "/meminfo"; }

    RuntimeTestValidator::Environment environment() {
        RuntimeTestValidator::Environment environment;
        environment.rest = &m_rest;
        environment.logging = &m_logging;
        environment.services.diagnosis = &m_diagnosis;
        environment.services.shutdown = &m_shutdown;
        environment.runner = m_commands.runner();
        // Each kernel query is counted, so tests can show the kernel was asked only when
        // timedatectl could not decide.
        environment.kernelClock = [this] {
            ++m_kernelReadings;
            return m_kernel;
        };
        environment.meminfoPath = meminfoPath();
        // The schedule's time and pauses go through ManualClock; the tests on the real clock set
        // both to nullptr.
        environment.now = [this] { return m_clock.now(); };
        environment.pause = [this](Clock::duration duration) { m_clock.pause(duration); };
        return environment;
    }

    RuntimeTestValidator& create(RuntimeTestValidator::Thresholds thresholds = {}) {
        return create(thresholds, environment());
    }
    RuntimeTestValidator& create(RuntimeTestValidator::Thresholds thresholds,
                                 RuntimeTestValidator::Environment environment) {
        // The new validator is built before the assignment destroys the old one, so for a moment
        // both exist.
        m_validator = std::make_unique<RuntimeTestValidator>(thresholds, std::move(environment));
        return *m_validator;
    }

    // Starts the checks and waits until the first cycle is over.
    void startAndRunFirstCycle() {
        // The clock's limit is still START, so the thread can run only its immediate first cycle
        // before its first pause stalls.
        create().initialiseCommands();
        ASSERT_TRUE(m_clock.waitUntilStalled());
    }
    // Lets the schedule's clock run on to the given time and waits until whatever was due ran.
    void runUntil(Clock::duration sinceStart) {
        // The limit is raised first, which clears the stall flag, so the wait ends only once time
        // has reached the new limit.
        m_clock.allowUntil(sinceStart);
        ASSERT_TRUE(m_clock.waitUntilStalled());
    }

    std::optional<std::string> active(int code) { return activeText(m_diagnosis, code); }

    testsupport::TempDir m_dir{"vantrel-checks"};
    LogTail m_log;
    ManualClock m_clock;
    ShutdownEngine m_shutdown;
    // The registry reads the same clock, so the ages of messages, and their hold times, follow the
    // test's clock moves.
    RuntimeTests m_diagnosis{[this] { return m_clock.wallMicros(); }};
    VantrelMetaInformation m_registry{&m_diagnosis};
    StatusEngineRest m_rest{&m_registry};
    RecordingEngine m_logging;
    ScriptedCommands m_commands;
    // What the kernel says about the clock, and how often it was asked.
    KernelClockState m_kernel{true, 0, true, 1200, 35000};
    std::atomic<int> m_kernelReadings{0};
    // Last, so it stops before anything it uses goes away.
    std::unique_ptr<RuntimeTestValidator> m_validator;
};

}  // namespace

// --- The three checks on their own ---------------------------------------------------------

TEST_F(RuntimeTestValidatorTest, ProcessorLoadAboveTheThresholdRaises1003) {
    const struct {
        int threshold;
        std::string status;
        std::optional<std::string> raised;
        bool conversionError;
    } cases[] = {
        {50, "50", std::nullopt, false},
        {50, "50.0", std::nullopt, false},
        {50, "50.1", CPU_TEXT_50, false},
        {50, "99.9", CPU_TEXT_50, false},
        {50, "0.0", std::nullopt, false},
        {50, "", std::nullopt, false},
        {50, "abc", std::nullopt, true},
        {50, "75%", std::nullopt, true},
        {70, "70.5",
         "CPU load is greater than 70%.(Probable Cause: Low value of ThresholdCPUPercentage kept "
         "in settings.xml or too many vantrel instances running)",
         false},
        {70, "60", std::nullopt, false},
    };
    // A raise needs a value strictly above the threshold: 50 and 50.0 pass, 50.1 raises. An empty
    // status raises and logs nothing. Text that is not a plain number, such as "abc" or "75%",
    // logs one conversion error.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + " % with status '" + c.status + "'");
        m_diagnosis.clearAllSelfDiagnosisMessages();
        // A fresh LogTail for each case counts only that case's log lines.
        LogTail log;
        // The thresholds are given as {memory in MB, processor in %}.
        create({2000, c.threshold}).checkCPUPercentage(c.status);
        EXPECT_EQ(active(diagnosis::CPU_THRESHOLD_EXCEEDED), c.raised);
        EXPECT_EQ(log.count("checkCPUPercentage : Error during convertion from string to double. "
                            "Status is " +
                            c.status),
                  c.conversionError ? 1u : 0u);
    }
}

TEST_F(RuntimeTestValidatorTest, MemoryAboveTheThresholdRaises1002) {
    const std::string text3000 =
        "Memory Used is greater than 3000MB.(Probable Cause: Low value of threshold memory kept "
        "in settings.xml or too many vantrel instances running)";
    const struct {
        const char* title;
        int threshold;
        std::string totalKB;  // "" for no meminfo file
        std::string status;
        std::optional<std::string> raised;
        bool conversionError;
    } cases[] = {
        {"8 GB x 30 % = 2457.6 MB", 2000, "8388608", "30", MEMORY_TEXT_2000, false},
        {"8 GB x 24.4 % = 1998.8 MB", 2000, "8388608", "24.4", std::nullopt, false},
        {"exactly the threshold", 2000, "2048000", "100", std::nullopt, false},
        {"just above the threshold", 2000, "2048000", "100.1", MEMORY_TEXT_2000, false},
        {"2457.6 MB under a higher threshold", 3000, "8388608", "30", std::nullopt, false},
        {"above a higher threshold", 3000, "8388608", "40", text3000, false},
        {"share not a number", 2000, "8388608", "lots", std::nullopt, true},
        {"no share", 2000, "8388608", "", std::nullopt, true},
        {"total memory unknown", 2000, "", "30", std::nullopt, true},
    };
    // Used memory is the total times the share, in MB of 1024 kB. 8388608 kB is 8192 MB, and 30 %
    // of it is 2457.6 MB, above 2000. 2048000 kB is 2000 MB, so 100 % equals the threshold and
    // passes, while 100.1 % gives 2002 MB and raises.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        m_diagnosis.clearAllSelfDiagnosisMessages();
        if (c.totalKB.empty()) {
            // Without the file, computeTotalMemory finds no total, and the later check logs the
            // conversion error.
            std::remove(meminfoPath().c_str());
        } else {
            writeMeminfo(c.totalKB);
        }
        LogTail log;
        RuntimeTestValidator& validator = create({c.threshold, 50});
        // computeTotalMemory must run before checkMemoryUsage, which relies on the total it
        // stored.
        validator.computeTotalMemory();
        validator.checkMemoryUsage(c.status);
        EXPECT_EQ(active(diagnosis::MEMORY_THRESHOLD_EXCEEDED), c.raised);
        EXPECT_EQ(log.count("checkMemoryUsage : Error during convertion from string to double"),
                  c.conversionError ? 1u : 0u);
    }
}

TEST_F(RuntimeTestValidatorTest, ChecksThatPassClearTheirMessagesOnceTheHoldTimeIsOver) {
    RuntimeTestValidator& validator = create();
    validator.computeTotalMemory();
    // true raises 1001 and false clears it.
    validator.NotifyNTPSelfTest(true);
    validator.checkCPUPercentage("80");
    validator.checkMemoryUsage("50");
    EXPECT_EQ(active(diagnosis::SYSTEM_TIME_NOT_SYNCHRONIZED), NTP_TEXT);
    EXPECT_TRUE(active(diagnosis::CPU_THRESHOLD_EXCEEDED));
    EXPECT_TRUE(active(diagnosis::MEMORY_THRESHOLD_EXCEEDED));

    // 5 s after the raises is enough for the hold time to have passed, so the passing checks below
    // remove all three messages.
    m_clock.moveTo(5s);
    validator.NotifyNTPSelfTest(false);
    validator.checkCPUPercentage("10");
    validator.checkMemoryUsage("1");
    EXPECT_FALSE(active(diagnosis::SYSTEM_TIME_NOT_SYNCHRONIZED));
    EXPECT_FALSE(active(diagnosis::CPU_THRESHOLD_EXCEEDED));
    EXPECT_FALSE(active(diagnosis::MEMORY_THRESHOLD_EXCEEDED));
}

TEST_F(RuntimeTestValidatorTest, TotalMemoryIsTheMemTotalFigureInKilobytes) {
    const struct {
        const char* title;
        std::optional<std::string> content;  // nothing: no file
        std::string total;
    } cases[] = {
        {"usual file", meminfo("8388608"), "8388608"},
        {"MemTotal further down", "MemFree: 12 kB\nMemTotal:   16384 kB\n", "16384"},
        {"no MemTotal", "MemFree: 12 kB\nMemTotalX: 3 kB\n", ""},
        {"no file", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Removed first, so the "no file" case really has none.
        std::remove(meminfoPath().c_str());
        if (c.content) {
            testsupport::writeFile(meminfoPath(), *c.content);
        }
        LogTail log;
        RuntimeTestValidator& validator = create();
        validator.computeTotalMemory();
        // totalMemory is the MemTotal figure as text, without its unit. Only the exact key
        // matches, so "MemTotalX" gives nothing.
        EXPECT_EQ(validator.totalMemory(), c.total);
        EXPECT_EQ(log.count("No total memory found in " + meminfoPath()),
                  c.total.empty() ? 1u : 0u);
    }

    // Finally, this machine's real /proc/meminfo must give a positive total.
    auto machine = environment();
    machine.meminfoPath = "/proc/meminfo";
    RuntimeTestValidator& validator = create({}, std::move(machine));
    validator.computeTotalMemory();
    EXPECT_GT(std::stod(validator.totalMemory()), 0.0);
}

// --- The clock check through the cycle -----------------------------------------------------

namespace {

// timedatectl answers when it runs; where it cannot run, the kernel's state decides.
struct NtpCase {
    const char* title;
    CommandRunner::Result result;
    std::optional<KernelClockState> kernel;  // nothing: the kernel must not be asked
    std::optional<std::string> finding;      // the value logged, and 1001 raised
};

// Makes gtest print the case title rather than the raw bytes of the struct.
void PrintTo(const NtpCase& c, std::ostream* out) { *out << c.title; }

class NtpWalkTest : public RuntimeTestValidatorTest, public testing::WithParamInterface<NtpCase> {};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Replaces only the first occurrence of from.
    return text.replace(text.find(from), from.size(), to);
}

CommandRunner::Result exited(int status, std::string output) {
    // The fourth member is the exit status; a non-zero status with FINISHED describes a program
    // that ran and failed.
    return {Outcome::FINISHED, 0, std::move(output), status};
}

const std::string NO_SYSTEMD =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down\n";
const KernelClockState KERNEL_SYNCHRONISED{true, 0, true, 1200, 35000};
const KernelClockState KERNEL_UNSYNCHRONISED{true, 0, false, 16000000, 16000000};
const KernelClockState KERNEL_UNREADABLE{false, EPERM, false, 0, 0};

}  // namespace

TEST_P(NtpWalkTest, TimedatectlOrTheKernelDecideWhether1001IsRaised) {
    const NtpCase& c = GetParam();
    // Only timedatectl's answer is scripted; the ps defaults keep the other checks quiet.
    m_commands.script(NTP, {c.result});
    if (c.kernel) {
        // The kernel state is replaced only where it is expected to be asked; otherwise the
        // readings counter must stay 0.
        m_kernel = *c.kernel;
    }
    startAndRunFirstCycle();
    EXPECT_EQ(active(diagnosis::SYSTEM_TIME_NOT_SYNCHRONIZED),
              c.finding ? std::optional<std::string>(NTP_TEXT) : std::nullopt);
    EXPECT_EQ(m_log.count(NTP_FINDING), c.finding ? 1u : 0u);
    if (c.finding) {
        // The finding is the offending line, trimmed, and it ends the log line.
        EXPECT_EQ(m_log.count(NTP_FINDING + *c.finding + "\n"), 1u);
    }
    EXPECT_EQ(m_log.count("The clock's synchronisation could not be read: Operation not permitted"),
              c.kernel && !c.kernel->readable ? 1u : 0u);

    // The status document says which way was used.
    boost::property_tree::ptree document;
    std::istringstream in(m_rest.getStatusByName(NTP));
    ASSERT_NO_THROW(boost::property_tree::read_json(in, document));
    EXPECT_EQ(document.get<std::string>("Clock synchronization read from", ""),
              c.kernel ? "kernel" : "timedatectl");
    // The kernel is asked exactly once, and only in the cases that expect it.
    EXPECT_EQ(m_kernelReadings.load(), c.kernel ? 1 : 0);
    if (c.kernel && c.kernel->readable) {
        EXPECT_EQ(document.get<std::string>("Kernel clock synchronized", ""),
                  c.kernel->synchronised ? "yes" : "no");
        EXPECT_EQ(document.get<long>("Kernel estimated error in microseconds", -1),
                  c.kernel->estimatedErrorMicros);
        EXPECT_EQ(document.get<long>("Kernel maximum error in microseconds", -1),
                  c.kernel->maximumErrorMicros);
    } else if (c.kernel) {
        // An unreadable kernel gives "unknown" together with the strerror text of its errno, here
        // EPERM.
        EXPECT_EQ(document.get<std::string>("Kernel clock synchronized", ""), "unknown");
        EXPECT_EQ(document.get<std::string>("Kernel clock error", ""), "Operation not permitted");
    }
    // Why timedatectl did not serve stays readable in the document's lines.
    if (c.kernel) {
        EXPECT_TRUE(document.get_optional<std::string>("line1"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, NtpWalkTest,
    testing::Values(
        NtpCase{"synchronised", finished(SYNCHRONISED), std::nullopt, std::nullopt},
        NtpCase{"clock not synchronised",
                finished(replaced(SYNCHRONISED, "synchronized: yes", "synchronized: no")),
                std::nullopt, "System clock synchronized: no"},
        NtpCase{"NTP service inactive",
                finished(replaced(SYNCHRONISED, "service: active", "service: inactive")),
                std::nullopt, "NTP service: inactive"},
        // The walk stops at the first finding.
        NtpCase{"both wrong",
                finished(replaced(replaced(SYNCHRONISED, "synchronized: yes", "synchronized: no"),
                                  "service: active", "service: n/a")),
                std::nullopt, "System clock synchronized: no"},
        NtpCase{"blank lines do not count",
                finished("\n" + replaced(SYNCHRONISED, "Time zone", "\n   \nTime zone")),
                std::nullopt, std::nullopt},
        // Lines are taken by position: one more line in front moves the clock line to line6.
        NtpCase{"an extra line in front", finished("Warning: something\n" + SYNCHRONISED),
                std::nullopt, "Time zone: Etc/UTC (UTC, +0000)"},
        NtpCase{"output too short for line5", finished("Local time: now\nTime zone: UTC\n"),
                std::nullopt, std::nullopt},
        // Where timedatectl cannot run, the kernel decides.
        NtpCase{"no systemd, kernel synchronised", exited(1, NO_SYSTEMD), KERNEL_SYNCHRONISED,
                std::nullopt},
        NtpCase{"no systemd, kernel unsynchronised", exited(1, NO_SYSTEMD), KERNEL_UNSYNCHRONISED,
                "Kernel clock synchronized: no (estimated error 16000000 us, maximum error "
                "16000000 us)"},
        NtpCase{"timedatectl missing, kernel synchronised",
                {Outcome::NOT_STARTED, ENOENT, ""},
                KERNEL_SYNCHRONISED,
                std::nullopt},
        NtpCase{"timedatectl missing, kernel unsynchronised",
                {Outcome::NOT_STARTED, ENOENT, ""},
                KERNEL_UNSYNCHRONISED,
                "Kernel clock synchronized: no (estimated error 16000000 us, maximum error "
                "16000000 us)"},
        NtpCase{"timedatectl hung, kernel unsynchronised",
                {Outcome::TIMED_OUT, 0, "Local time: now\n"},
                KERNEL_UNSYNCHRONISED,
                "Kernel clock synchronized: no (estimated error 16000000 us, maximum error "
                "16000000 us)"},
        NtpCase{"no process, kernel synchronised",
                {Outcome::NO_PROCESS, EAGAIN, ""},
                KERNEL_SYNCHRONISED,
                std::nullopt},
        // Killed by a signal: 128 + 9.
        NtpCase{"timedatectl killed, kernel unsynchronised", exited(137, ""), KERNEL_UNSYNCHRONISED,
                "Kernel clock synchronized: no (estimated error 16000000 us, maximum error "
                "16000000 us)"},
        // Neither can tell: no finding, and the reason is logged.
        NtpCase{"no systemd, kernel unreadable", exited(1, NO_SYSTEMD), KERNEL_UNREADABLE,
                std::nullopt}),
    [](const testing::TestParamInfo<NtpCase>& param) {
        // The test name is built from the title's letters and digits only, since gtest parameter
        // names may not contain spaces or punctuation.
        std::string name;
        for (const char* c = param.param.title; *c != '\0'; ++c) {
            // The cast to unsigned char keeps isalnum defined for bytes above 127.
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

// --- The cycle -----------------------------------------------------------------------------

TEST_F(RuntimeTestValidatorTest, TheFirstCycleRunsAtOnceTheNextOnes65SecondsAfterTheLastStart) {
    // The first "yes" in the text is the clock line, so cycle 1 sees "synchronized: no" and raises
    // 1001. The second answer, synchronised, then repeats for every later cycle.
    m_commands.script(NTP, {finished(replaced(SYNCHRONISED, "yes", "no")), finished(SYNCHRONISED)});

    startAndRunFirstCycle();
    EXPECT_EQ(m_commands.callCount(NTP), 1u);
    EXPECT_EQ(active(diagnosis::SYSTEM_TIME_NOT_SYNCHRONIZED), NTP_TEXT);

    // No second run by 64 s, because the gap is counted from the first cycle's start at 0 s.
    runUntil(64s);
    EXPECT_EQ(m_commands.callCount(NTP), 1u);

    runUntil(65s);
    EXPECT_EQ(m_commands.callCount(NTP), 2u);
    // Synchronised again, and the raise of the first cycle is long past its hold time.
    EXPECT_FALSE(active(diagnosis::SYSTEM_TIME_NOT_SYNCHRONIZED));

    runUntil(129s);
    // 129 s is still 1 s before the third cycle, which is due 65 s after the second one started at
    // 65 s.
    EXPECT_EQ(m_commands.callCount(NTP), 2u);
    runUntil(130s);
    EXPECT_EQ(m_commands.callCount(NTP), 3u);
}

TEST_F(RuntimeTestValidatorTest, ACycleAsksTheThreeProvidersInOrderWithThisProcessInPs) {
    startAndRunFirstCycle();
    // The ps commands name this test process, the process the validator runs in.
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::vector<std::string>> expected = {
        {"timedatectl"}, {"ps", "-p", pid, "-o", "%cpu"}, {"ps", "-p", pid, "-o", "%mem"}};
    EXPECT_EQ(m_commands.calls(), expected);
    // commandCpu and commandMemory keep the argv that was built with this pid.
    EXPECT_EQ(m_validator->commandCpu(), expected[1]);
    EXPECT_EQ(m_validator->commandMemory(), expected[2]);
}

TEST_F(RuntimeTestValidatorTest, TheFigureUnderThePsHeaderDrivesTheLoadAndMemoryChecks) {
    // Only the first answers carry a figure; the later ones hold just the header line, which
    // repeats.
    m_commands.script(CPU, {finished("%CPU\n 75.5\n"), finished("%CPU\n")});
    m_commands.script(MEMORY, {finished("%MEM\n 30.0\n"), finished("%MEM\n")});
    startAndRunFirstCycle();
    // 75.5 % is above 50 % and raises 1003; 30 % of 8192 MB is 2457.6 MB, above 2000, and raises
    // 1002.
    EXPECT_EQ(active(diagnosis::CPU_THRESHOLD_EXCEEDED), CPU_TEXT_50);
    EXPECT_EQ(active(diagnosis::MEMORY_THRESHOLD_EXCEEDED), MEMORY_TEXT_2000);

    // Without a figure (the process was not found) nothing changes: a clear would have removed
    // both, since the raises are 65 s old.
    runUntil(65s);
    EXPECT_EQ(active(diagnosis::CPU_THRESHOLD_EXCEEDED), CPU_TEXT_50);
    EXPECT_EQ(active(diagnosis::MEMORY_THRESHOLD_EXCEEDED), MEMORY_TEXT_2000);
}

TEST_F(RuntimeTestValidatorTest, AStatusThatIsNotJsonIsLoggedAndTheCycleGoesOn) {
    // NO_PROCESS makes the source return plain text rather than JSON, so the CPU status cannot be
    // parsed.
    m_commands.script(CPU, {{Outcome::NO_PROCESS, EAGAIN, ""}});
    m_commands.script(MEMORY, {finished("%MEM\n 30.0\n")});
    startAndRunFirstCycle();
    EXPECT_EQ(m_log.count("Incorrect status returned for CPU usage of vantrel"), 1u);
    // The CPU line is the only such line, so the NTP and memory statuses parsed.
    EXPECT_EQ(m_log.count("Incorrect status returned for"), 1u);
    // The memory raise shows that the cycle carried on after the CPU status failed.
    EXPECT_EQ(active(diagnosis::MEMORY_THRESHOLD_EXCEEDED), MEMORY_TEXT_2000);
}

TEST_F(RuntimeTestValidatorTest, EachProviderIsRegisteredWithBothEnginesAndRemovedAtTheEnd) {
    startAndRunFirstCycle();
    // The providers are registered with the logging engine in the order NTP, CPU, memory.
    EXPECT_EQ(m_logging.registeredNames(), (std::vector<std::string>{NTP, CPU, MEMORY}));
    for (const char* name : {NTP, CPU, MEMORY}) {
        SCOPED_TRACE(name);
        // A non-empty answer shows that the provider is registered with REST as well.
        EXPECT_NE(m_rest.getStatusByName(name), "");
    }
    // The cycle's run is still fresh for REST; the logging instances are others and run their
    // own.
    EXPECT_EQ(m_commands.callCount(NTP), 1u);
    // askAll runs each logging provider once, so the NTP count rises by one.
    m_logging.askAll();
    EXPECT_EQ(m_commands.callCount(NTP), 2u);

    // Destroying the validator must remove every provider from both engines.
    m_validator.reset();
    EXPECT_EQ(m_logging.registeredNames(), std::vector<std::string>{});
    // Each of the three was unregistered from the logging engine once.
    EXPECT_EQ(m_logging.unregisteredCount(), 3u);
    for (const char* name : {NTP, CPU, MEMORY}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m_rest.getStatusByName(name), "");
    }
}

// --- The thread on the real clock ------------------------------------------------------------

TEST_F(RuntimeTestValidatorTest, OnTheRealClockTheFirstCycleRunsAtOnceAndAStopEndsTheWait) {
    auto realClock = environment();
    // With now and pause unset, the schedule runs on real time and real waits.
    realClock.now = nullptr;
    realClock.pause = nullptr;
    create({}, std::move(realClock)).initialiseCommands();
    // The memory command runs last in a cycle, so one call to it means the first cycle is
    // complete.
    ASSERT_TRUE(m_commands.waitForCalls(MEMORY, 1));

    // The thread now waits for the next cycle, 65 s away; destruction must not wait for it.
    auto destroyed = std::async(std::launch::async, [this] { m_validator.reset(); });
    // Destruction must finish well within EVENT_DEADLINE, long before the 65 s wait would end.
    EXPECT_EQ(destroyed.wait_for(EVENT_DEADLINE), std::future_status::ready);
    EXPECT_TRUE(m_log.waitFor("RuntimeTestValidator::~RuntimeTestValidator()"));
}

TEST_F(RuntimeTestValidatorTest, ShutdownEndsTheThreadWhileItWaits) {
    auto realClock = environment();
    realClock.now = nullptr;
    realClock.pause = nullptr;
    create({}, std::move(realClock)).initialiseCommands();
    ASSERT_TRUE(m_commands.waitForCalls(MEMORY, 1));

    // Shutdown alone, without destroying the validator, must end the thread's wait.
    m_shutdown.triggerShutdown();
    EXPECT_TRUE(m_log.waitFor("RuntimeTestValidator::run() : The runtime checks have ended."));
    // No second cycle started before the thread ended.
    EXPECT_EQ(m_commands.callCount(NTP), 1u);
}

// --- The real commands of this machine -------------------------------------------------------

TEST_F(RuntimeTestValidatorTest, TheRealCommandsGiveStatusesTheChecksCanRead) {
    auto machine = environment();
    // Without a runner or kernel query, and with /proc/meminfo, the checks use this machine's real
    // programs, kernel and memory. The schedule still follows ManualClock.
    machine.runner = nullptr;
    machine.kernelClock = nullptr;
    machine.meminfoPath = "/proc/meminfo";
    create({}, std::move(machine)).initialiseCommands();
    // Only the first cycle runs before the clock stalls.
    ASSERT_TRUE(m_clock.waitUntilStalled());

    // This machine's clock state, read one way or the other.
    boost::property_tree::ptree clock;
    std::istringstream clockText(m_rest.getStatusByName(NTP));
    ASSERT_NO_THROW(boost::property_tree::read_json(clockText, clock));
    const std::string readFrom = clock.get<std::string>("Clock synchronization read from", "");
    // Which source decides depends on the machine, for example on whether timedatectl can run
    // there, so either answer is accepted.
    if (readFrom == "kernel") {
        EXPECT_THAT(clock.get<std::string>("Kernel clock synchronized", ""),
                    testing::AnyOf("yes", "no"));
    } else {
        EXPECT_EQ(readFrom, "timedatectl");
    }

    // On a real machine there must be no unparsable status and no bad figure.
    EXPECT_EQ(m_log.count("Incorrect status returned for"), 0u);
    EXPECT_EQ(m_log.count("Error during convertion"), 0u);
    for (const char* name : {NTP, CPU, MEMORY}) {
        SCOPED_TRACE(name);
        boost::property_tree::ptree lines;
        std::istringstream in(m_rest.getStatusByName(name));
        ASSERT_NO_THROW(boost::property_tree::read_json(in, lines));
        // Each real command must give at least one non-blank line.
        EXPECT_TRUE(lines.get_optional<std::string>("line1"));
    }
}
