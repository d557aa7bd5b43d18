/*
 * Runs a command on demand and turns what it wrote into a status text, reusing a recent result.
 * status() answers from the cached status while it is fresh. Otherwise exactly one caller runs the
 * command through m_runner and m_describe while the others block on m_runEnded. intern_endRun then
 * stores the result and wakes them. The static helpers turn a runner Result into text:
 * reportedOutput adds a closing line for runs that were stopped, describe wraps the text as JSON,
 * and appendLines splits, trims, repairs and numbers the lines.
 */
#include "checks/CommandSource.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";
constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// An all-white-space text gives an empty view; otherwise the span between the first and last
// non-white bytes, so "  a b \r" gives "a b".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

// The length of the well-formed UTF-8 sequence at the start of text, 0 when there is none.
size_t utf8SequenceLength(std::string_view text) {
    // The caller passes only non-empty text, so reading byte 0 stays in range.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        secondMin = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        secondMax = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        secondMin = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        secondMax = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size check comes before byte(1) is read, so a truncated sequence at the end is rejected
    // without reading past it.
    if (text.size() < length || byte(1) < secondMin || byte(1) > secondMax) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

std::string validUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    while (!text.empty()) {
        const size_t length = utf8SequenceLength(text);
        // Each bad byte is replaced on its own and the scan resumes at the next byte, so a
        // truncated "\xE2\x82" at the end gives two U+FFFD.
        if (length == 0) {
            result += REPLACEMENT_CHARACTER;
            text.remove_prefix(1);
        } else {
            result.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return result;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += text.empty() ? word : " " + word;
    }
    return text;
}

}  // namespace

CommandSource::CommandSource(std::string name, std::vector<std::string> command)
    : CommandSource(std::move(name), std::move(command),
                    [runner = CommandRunner()](const std::vector<std::string>& argv) {
                        return runner.run(argv);
                    }) {}

CommandSource::CommandSource(std::string name, std::vector<std::string> command, Runner runner,
                             Now now, Describe describeRun)
    : m_name(std::move(name)),
      m_command(std::move(command)),
      m_runner(std::move(runner)),
      m_now(now ? std::move(now) : Now(Clock::now)),
      m_describe(describeRun ? std::move(describeRun)
                             : [this](const CommandRunner::Result& result) {
                                   return CommandSource::describe(result, m_command);
                               }) {}

std::string CommandSource::name() { return m_name; }

std::string CommandSource::status() {
    // The time is read before locking and becomes m_lastStart of a run this caller starts.
    const Clock::time_point asked = m_now();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_running) {
        // Whoever asks while the command runs gets what that run gives.
        const uint64_t awaited = m_runsEnded + 1;
        // Waiting on the count rather than on m_running returns after the run this caller saw,
        // even if another run has started since; if that run threw and there was no earlier
        // status, the caller gets "".
        m_runEnded.wait(lock, [&] { return m_runsEnded >= awaited; });
        return m_lastStatus.value_or("");
    }
    // With FRESHNESS at 5 s, a run started at t=0 serves asks before t=5 s; an ask at 5 s or later
    // starts a new run.
    if (m_lastStatus && asked - m_lastStart < FRESHNESS) {
        return *m_lastStatus;
    }
    // m_running is set before the lock is released, so callers arriving meanwhile wait instead of
    // starting a second run.
    m_running = true;
    lock.unlock();
    std::string status;
    try {
        status = runCommand();
    } catch (...) {  // out of memory: the waiting callers keep the last status
        // m_running must be cleared and the waiters woken here as well, or every later caller
        // would block forever.
        lock.lock();
        intern_endRun(std::nullopt, asked);
        throw;
    }
    lock.lock();
    intern_endRun(status, asked);
    return status;
}

void CommandSource::intern_endRun(std::optional<std::string> status, Clock::time_point started) {
    // A failed run leaves the last status and its start time unchanged, but m_runsEnded still
    // counts it so that its waiters wake.
    if (status) {
        m_lastStatus = std::move(status);
        m_lastStart = started;
    }
    m_running = false;
    ++m_runsEnded;
    m_runEnded.notify_all();
}

std::string CommandSource::runCommand() const {
    try {
        // An exception derived from std::exception, from the runner or from describe, becomes a
        // one-line JSON status naming the command; any other exception reaches status().
        return m_describe(m_runner(m_command));
    } catch (const std::exception& error) {
        return linesAsJson("Command " + joined(m_command) + " could not be run: " + error.what());
    }
}

std::string CommandSource::reportedOutput(const CommandRunner::Result& result,
                                          const std::vector<std::string>& command) {
    using Outcome = CommandRunner::Outcome;
    switch (result.outcome) {
        case Outcome::NO_PROCESS:
            // Here the error number is shown as a number, not as its message.
            return "popen Stream is empty. Obtained an error code : " +
                   std::to_string(result.errorNumber);
        case Outcome::NOT_STARTED:
            return "Command " + joined(command) +
                   " could not be started: " + std::generic_category().message(result.errorNumber);
        case Outcome::TIMED_OUT:
            // The partial output comes first, and the reason for the stop follows it as the last
            // line.
            return result.output + "\nCommand " + joined(command) +
                   " did not finish in time and was stopped.";
        case Outcome::OUTPUT_LIMIT:
            return result.output + "\nOutput of command " + joined(command) +
                   " was cut off at its size limit.";
        case Outcome::FINISHED:
        // A shutdown adds no line; the output read so far is returned as it is.
        case Outcome::SHUTDOWN:
            break;
    }
    return result.output;
}

std::string CommandSource::describe(const CommandRunner::Result& result,
                                    const std::vector<std::string>& command) {
    // This one outcome stays plain text; every other outcome becomes a JSON object.
    if (result.outcome == CommandRunner::Outcome::NO_PROCESS) {
        return reportedOutput(result, command);
    }
    return linesAsJson(reportedOutput(result, command));
}

std::string CommandSource::linesAsJson(const std::string& output) {
    boost::property_tree::ptree lines;
    appendLines(output, lines);
    std::ostringstream json;
    boost::property_tree::write_json(json, lines, true);
    return json.str();
}

void CommandSource::appendLines(const std::string& output, boost::property_tree::ptree& lines) {
    // Lines split on '\n' only; the '\r' of a "\r\n" ending is removed by trimming.
    const std::string text = validUtf8(output);
    int number = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trimmed(rest.substr(0, end));
        // Without a newline the rest is the last line; a trailing '\n' leaves an empty rest, which
        // ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The numbering counts only kept lines, so "a\n\n b\n" gives line1 "a" and line2 "b".
        if (!line.empty()) {
            lines.push_back({"line" + std::to_string(++number),
                             boost::property_tree::ptree(std::string(line))});
        }
    }
}
