#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checks/CommandRunner.h"
#include "frame/StatusProvider.h"

// A status provider that runs a command when its status is asked for and returns what the
// command wrote (standard output and standard error), line by line, as a JSON object:
// "line1", "line2", ... hold the lines trimmed at both ends, blank lines left out.
//
// The command is an argument vector run without a shell; a command that needs one names it,
// as in {"/bin/bash", "-c", "df -i"}. A command that fails still gives a status: its error
// output becomes the lines, and a program that cannot be executed gives one line saying so. A
// hung command is stopped at the runner's time limit, with a last line saying so. Only when
// no process can be created at all is the status the plain text
// "popen Stream is empty. Obtained an error code : " followed by the error number.
//
// A status is answered from the last run while that run started less than FRESHNESS ago, and
// only one run happens at a time: callers that come while the command runs wait for it and
// share its status. So the open status routes, however many clients ask, start the command at
// most once per FRESHNESS. The engines' threads and the API may ask at the same time.
class CommandSource : public StatusProvider {
  public:
    using Runner = std::function<CommandRunner::Result(const std::vector<std::string>& argv)>;
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Turns what a run of the command gave into the status text.
    using Describe = std::function<std::string(const CommandRunner::Result& result)>;

    // How long the status of a run is given out again, counted from the start of the run.
    static constexpr Clock::duration FRESHNESS = std::chrono::seconds(5);

    // Runs the command with a CommandRunner on the process shutdown engine and its default
    // limits.
    CommandSource(std::string name, std::vector<std::string> command);
    // Runs the command through the given runner; the age of a status is read from now (empty:
    // the steady clock); describeRun makes the status text of a run (empty: describe() below).
    CommandSource(std::string name, std::vector<std::string> command, Runner runner, Now now = {},
                  Describe describeRun = {});
    ~CommandSource() override = default;
    CommandSource(const CommandSource&) = delete;
    CommandSource& operator=(const CommandSource&) = delete;

    std::string name() override;
    std::string status() override;

    // The JSON object of the output's trimmed, non-blank lines, numbered from 1 in order. A
    // byte sequence that is not UTF-8 is replaced by U+FFFD, so the text always reads back as
    // JSON. No lines give the text of an empty object.
    static std::string linesAsJson(const std::string& output);
    // Appends those lines to the tree as "line1", "line2", ...
    static void appendLines(const std::string& output, boost::property_tree::ptree& tree);
    // The text whose lines a status shows for the run: what the command wrote, followed by a
    // line that says why the run ended when it did not end on its own; for a command that
    // could not be started or no process, the line that says so.
    static std::string reportedOutput(const CommandRunner::Result& result,
                                      const std::vector<std::string>& command);
    // The status text of a run: the lines of reportedOutput() as JSON, or the plain popen text
    // when no process could be created.
    static std::string describe(const CommandRunner::Result& result,
                                const std::vector<std::string>& command);

  private:
    // Runs the command and gives its status text.
    std::string runCommand() const;
    // Keeps the status of the run that started at started (none: the run failed) and wakes
    // the callers that wait for it. Expects m_mutex held.
    void intern_endRun(std::optional<std::string> status, Clock::time_point started);

    const std::string m_name;
    const std::vector<std::string> m_command;
    const Runner m_runner;
    const Now m_now;
    const Describe m_describe;

    std::mutex m_mutex;
    std::condition_variable m_runEnded;
    bool m_running = false;
    uint64_t m_runsEnded = 0;
    std::optional<std::string> m_lastStatus;
    Clock::time_point m_lastStart;
};
