#include "checks/CommandSource.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frame/ShutdownEngine.h"

namespace {

using Outcome = CommandRunner::Outcome;
using Lines = std::vector<std::string>;

// The members of a status document in order, each checked to be named line1, line2, ...
Lines readLines(const std::string& statusText) {
    boost::property_tree::ptree tree;
    std::istringstream in(statusText);
    boost::property_tree::read_json(in, tree);
    Lines lines;
    for (const auto& [key, line] : tree) {
        EXPECT_EQ(key, "line" + std::to_string(lines.size() + 1));
        lines.push_back(line.data());
    }
    return lines;
}

CommandSource::Runner answering(CommandRunner::Result result) {
    return [result](const std::vector<std::string>&) { return result; };
}

}  // namespace

TEST(CommandSourceLines, TrimmedNonBlankLinesAreNumberedInOrder) {
    const struct {
        const char* title;
        std::string output;
        Lines lines;
    } cases[] = {
        {"no output", "", {}},
        {"only blank lines", "\n  \n\t\r\n", {}},
        {"blank lines between", "first\n\n   \nsecond\n\t\nthird\n", {"first", "second", "third"}},
        {"padding and carriage returns", "  %CPU\r\n   0.5  \r\n", {"%CPU", "0.5"}},
        {"last line without line feed", "one\ntwo", {"one", "two"}},
        {"blanks inside a line stay", "NTP service: active", {"NTP service: active"}},
        {"characters JSON escapes", "say \"hi\" \\ a/b\x01\x7f", {"say \"hi\" \\ a/b\x01\x7f"}},
        {"a dot is no path", "a.b.c", {"a.b.c"}},
        {"UTF-8 is kept",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xF0\x9F\x93\x88",
         {"Gr\xC3\xBC\xC3\x9F"
          "e \xF0\x9F\x93\x88"}},
        {"bytes that are not UTF-8 are replaced",
         "caf\xE9 \xC3\n\xED\xA0\x80",
         {"caf\xEF\xBF\xBD \xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(readLines(CommandSource::linesAsJson(c.output)), c.lines);
    }
}

TEST(CommandSourceStatus, EveryWayARunEndsGivesAReadableStatus) {
    const std::vector<std::string> command = {"timedatectl", "status"};
    const struct {
        const char* title;
        CommandRunner::Result result;
        Lines lines;
    } cases[] = {
        {"finished", {Outcome::FINISHED, 0, "a\n\nb\n"}, {"a", "b"}},
        {"error output of a failing command",
         {Outcome::FINISHED, 0, "Failed to connect to bus: Host is down\n"},
         {"Failed to connect to bus: Host is down"}},
        {"not started",
         {Outcome::NOT_STARTED, ENOENT, ""},
         {"Command timedatectl status could not be started: No such file or directory"}},
        {"timed out",
         {Outcome::TIMED_OUT, 0, "so far"},
         {"so far", "Command timedatectl status did not finish in time and was stopped."}},
        {"cut off",
         {Outcome::OUTPUT_LIMIT, 0, "much\nmor"},
         {"much", "mor", "Output of command timedatectl status was cut off at its size limit."}},
        {"shutdown", {Outcome::SHUTDOWN, 0, "before\n"}, {"before"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        CommandSource source("NTP synchronization status", command, answering(c.result));
        EXPECT_EQ(readLines(source.status()), c.lines);
    }
}

TEST(CommandSourceStatus, NoProcessGivesThePlainErrorText) {
    CommandSource source("top", {"top", "-bHn1"}, answering({Outcome::NO_PROCESS, EMFILE, ""}));
    EXPECT_EQ(source.status(),
              "popen Stream is empty. Obtained an error code : " + std::to_string(EMFILE));
}

TEST(CommandSourceStatus, ARunnerThatThrowsStillGivesAStatus) {
    CommandSource source("top", {"top"},
                         [](const std::vector<std::string>&) -> CommandRunner::Result {
                             throw std::runtime_error("out of luck");
                         });
    EXPECT_EQ(readLines(source.status()), Lines{"Command top could not be run: out of luck"});
}

TEST(CommandSourceStatus, TheCommandRunsAtEveryCall) {
    int runs = 0;
    CommandSource source("count", {"count"}, [&](const std::vector<std::string>&) {
        ++runs;
        return CommandRunner::Result{Outcome::FINISHED, 0, "run " + std::to_string(runs)};
    });
    EXPECT_EQ(readLines(source.status()), Lines{"run 1"});
    EXPECT_EQ(readLines(source.status()), Lines{"run 2"});
}

// The same objects the executor builds: a real shell, a real program that does not exist.
TEST(CommandSourceRealCommands, AShellCommandLineGivesItsOutputAndErrorLines) {
    CommandSource source("Information on output",
                         {"/bin/bash", "-c", "printf 'first\\n\\n  second  \\n'; echo third >&2"});
    EXPECT_EQ(source.name(), "Information on output");
    EXPECT_EQ(readLines(source.status()), (Lines{"first", "second", "third"}));
}

TEST(CommandSourceRealCommands, AMissingProgramGivesOneLineSayingSo) {
    CommandSource source("missing", {"vantrel-no-such-program", "--flag"});
    EXPECT_EQ(readLines(source.status()),
              Lines{"Command vantrel-no-such-program --flag could not be started: No such file or "
                    "directory"});
}
