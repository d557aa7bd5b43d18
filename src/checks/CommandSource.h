#pragma once

#include <functional>
#include <string>
#include <vector>

#include "checks/CommandRunner.h"
#include "frame/StatusProvider.h"

// A status provider that runs a command each time its status is asked for and returns what the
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
// No state is kept between calls, so the engines' threads and the API may ask at the same time.
class CommandSource : public StatusProvider {
  public:
    using Runner = std::function<CommandRunner::Result(const std::vector<std::string>& argv)>;

    // Runs the command with a CommandRunner on the process shutdown engine and its default
    // limits.
    CommandSource(std::string name, std::vector<std::string> command);
    // Runs the command through the given runner.
    CommandSource(std::string name, std::vector<std::string> command, Runner runner);
    ~CommandSource() override = default;
    CommandSource(const CommandSource&) = delete;
    CommandSource& operator=(const CommandSource&) = delete;

    std::string name() override;
    std::string status() override;

    // The JSON object of the output's trimmed, non-blank lines, numbered from 1 in order. A
    // byte sequence that is not UTF-8 is replaced by U+FFFD, so the text always reads back as
    // JSON. No lines give the text of an empty object.
    static std::string linesAsJson(const std::string& output);

  private:
    // The status text for what running the command gave.
    std::string describe(const CommandRunner::Result& result) const;

    const std::string m_name;
    const std::vector<std::string> m_command;
    const Runner m_runner;
};
