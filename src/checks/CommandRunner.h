#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class ShutdownEngine;

// Runs a program directly, without a shell in between, and collects what it writes to standard
// output and standard error (one pipe for both, in the order written). Standard input is
// /dev/null.
//
// A run never blocks for long: it ends when the program closes its output, when the time limit
// has passed, when the output has reached its size limit, or at shutdown. In the last three
// cases the program is killed together with everything it started in its process group. The
// program is always reaped before run() returns.
class CommandRunner {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_TIME_LIMIT = std::chrono::seconds(30);
    static constexpr size_t DEFAULT_OUTPUT_LIMIT = 4 * 1024 * 1024;

    enum class Outcome {
        // The program closed its output; all of it was read.
        FINISHED,
        // The program could not be executed (missing, not executable); see errorNumber.
        NOT_STARTED,
        // No pipe or no process could be created (resources exhausted); see errorNumber.
        NO_PROCESS,
        // The time limit passed; the output is what was read until then.
        TIMED_OUT,
        // The output reached the size limit and was cut off there.
        OUTPUT_LIMIT,
        // Shutdown was requested while the program ran.
        SHUTDOWN,
    };

    struct Result {
        Outcome outcome = Outcome::FINISHED;
        int errorNumber = 0;
        std::string output;
        // With FINISHED: the program's exit status, or 128 + the number of the signal that
        // ended it (as a shell reports it); -1 when the status could not be learnt.
        int exitStatus = 0;
    };

    // A runner that obeys the given shutdown engine (null: the process one).
    explicit CommandRunner(ShutdownEngine* shutdown = nullptr,
                           std::chrono::milliseconds timeLimit = DEFAULT_TIME_LIMIT,
                           size_t outputLimit = DEFAULT_OUTPUT_LIMIT);

    // Runs argv[0] (looked up in PATH unless it contains a slash) with the arguments argv.
    // Safe to call from several threads at once: every run has its own pipe and process.
    Result run(const std::vector<std::string>& argv) const;

    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }
    size_t outputLimit() const { return m_outputLimit; }

  private:
    // Reads the pipe until one of the ends described above; returns how the run ended.
    Outcome collect(int readFd, std::chrono::steady_clock::time_point deadline,
                    std::string& output) const;
    // Waits for the program after it closed its output, killing it at the deadline or at
    // shutdown; returns its exit status as Result::exitStatus has it.
    int reapFinished(pid_t pid, std::chrono::steady_clock::time_point deadline) const;

    ShutdownEngine* const m_shutdown;
    const std::chrono::milliseconds m_timeLimit;
    const size_t m_outputLimit;
};
