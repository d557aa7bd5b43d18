/*
 * Tests CommandSource, which turns one run of a command into a JSON status document of numbered
 * lines. linesAsJson is checked on its own against raw text. status() is checked with stubbed
 * runners for every Outcome, with a runner that throws, and with real programs. A hand-moved
 * TestClock shows two things: a status is reused while it is younger than FRESHNESS (five
 * seconds), and callers that arrive during a run share its result instead of starting more runs.
 * readLines parses a document back into its lines and asserts that the keys run line1, line2, ...
 * in order.
 */
#include "checks/CommandSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/ShutdownEngine.h"

namespace {

using Outcome = CommandRunner::Outcome;
using Lines = std::vector<std::string>;

// The members of a status document in order, each checked to be named line1, line2, ...
Lines readLines(const std::string& statusText) {
    // property_tree keeps members in document order, so the loop sees line1 first.
    boost::property_tree::ptree tree;
    std::istringstream in(statusText);
    boost::property_tree::read_json(in, tree);
    Lines lines;
    for (const auto& [key, line] : tree) {
        // lines.size() + 1 is the number the next key must carry, so the first member must be
        // "line1".
        EXPECT_EQ(key, "line" + std::to_string(lines.size() + 1));
        lines.push_back(line.data());
    }
    return lines;
}

CommandSource::Runner answering(CommandRunner::Result result) {
    // result is captured by value, so every call returns the same Result, whatever argv it
    // receives.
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
        // The document must parse with a standard JSON reader and give back exactly the expected
        // lines. That also checks how quotes, backslashes and control bytes were escaped.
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
        // A new source for each case, so no cached status from an earlier case is reused.
        CommandSource source("NTP synchronization status", command, answering(c.result));
        // After a run that failed or was cut short, the status keeps whatever output arrived and
        // adds one sentence naming the command, with its arguments joined by spaces. A shutdown
        // keeps the output and adds no sentence.
        EXPECT_EQ(readLines(source.status()), c.lines);
    }
}

TEST(CommandSourceStatus, NoProcessGivesThePlainErrorText) {
    // NO_PROCESS is the only outcome shown to give plain text rather than JSON; the text is built
    // from the error number, here EMFILE.
    CommandSource source("top", {"top", "-bHn1"}, answering({Outcome::NO_PROCESS, EMFILE, ""}));
    EXPECT_EQ(source.status(),
              "popen Stream is empty. Obtained an error code : " + std::to_string(EMFILE));
}

TEST(CommandSourceStatus, ARunnerThatThrowsStillGivesAStatus) {
    CommandSource source("top", {"top"},
                         [](const std::vector<std::string>&) -> CommandRunner::Result {
                             // The exception is caught inside status() and becomes a one-line
                             // document that carries its what() text.
                             throw std::runtime_error("out of luck");
                         });
    EXPECT_EQ(readLines(source.status()), Lines{"Command top could not be run: out of luck"});
}

namespace {

// The time at which a status is asked, moved by the test; counts how often it was read.
class TestClock {
  public:
    // Each read is counted and wakes waitForReads, so a test can tell how many status() calls have
    // reached the clock.
    CommandSource::Clock::time_point now() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_reads;
        m_read.notify_all();
        return m_now;
    }
    void advance(CommandSource::Clock::duration step) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += step;
    }
    // Waits until the time has been read count times in all.
    bool waitForReads(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait is bounded, so a hang fails the test instead of blocking it; it returns false
        // on timeout.
        return m_read.wait_for(lock, std::chrono::seconds(30), [&] { return m_reads >= count; });
    }
    CommandSource::Now function() {
        // The lambda holds this, so the clock must outlive every source that uses it.
        return [this] { return now(); };
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_read;
    CommandSource::Clock::time_point m_now{std::chrono::hours(1000)};
    int m_reads = 0;
};

// A runner that answers "run <n>" for its n-th run.
CommandSource::Runner counting(std::atomic<int>& runs, std::function<void(int)> during = {}) {
    return [&runs, during](const std::vector<std::string>&) {
        // ++runs is atomic, so concurrent runs still get distinct numbers 1, 2, ...
        const int run = ++runs;
        // The hook runs inside the run, which lets a test hold a run open.
        if (during) during(run);
        return CommandRunner::Result{Outcome::FINISHED, 0, "run " + std::to_string(run)};
    };
}

}  // namespace

TEST(CommandSourceStatus, AStatusIsGivenAgainUntilItIsFiveSecondsOld) {
    using std::chrono::milliseconds;
    TestClock clock;
    std::atomic<int> runs{0};
    CommandSource source("count", {"count"}, counting(runs), clock.function());
    const struct {
        milliseconds step;
        const char* line;
    } asks[] = {
        {milliseconds(0), "run 1"}, {milliseconds(4999), "run 1"}, {milliseconds(1), "run 2"},
        {milliseconds(0), "run 2"}, {milliseconds(4000), "run 2"}, {milliseconds(60000), "run 3"},
    };
    // The steps add up. At 0 ms and 4999 ms run 1 is reused. One more ms makes it 5000 ms old, so
    // run 2 starts at t = 5000 ms. At t = 9000 ms run 2 is 4000 ms old and is reused. At t = 69000
    // ms run 3 starts.
    for (const auto& ask : asks) {
        clock.advance(ask.step);
        EXPECT_EQ(readLines(source.status()), Lines{ask.line});
    }
    EXPECT_EQ(runs.load(), 3);
}

TEST(CommandSourceStatus, CallersDuringARunWaitForItAndShareItsStatus) {
    constexpr int CALLERS = 4;
    TestClock clock;
    std::atomic<int> runs{0};
    // The first run lasts until every caller has asked, so all of them ask while it runs.
    CommandSource source("count", {"count"},
                         counting(runs,
                                  [&](int run) {
                                      if (run == 1) {
                                          // Run 1 blocks until all four callers have read the
                                          // clock, so every status() call is in flight while it
                                          // runs. If any caller started its own run, runs would
                                          // exceed 1.
                                          EXPECT_TRUE(clock.waitForReads(CALLERS));
                                      }
                                  }),
                         clock.function());
    std::vector<std::string> statuses(CALLERS);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        // Each thread writes only its own slot, so the vector needs no lock.
        callers.emplace_back([&, i] { statuses[static_cast<size_t>(i)] = source.status(); });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(runs.load(), 1);
    for (const std::string& status : statuses) {
        EXPECT_EQ(readLines(status), Lines{"run 1"});
    }

    // Moving by exactly FRESHNESS makes run 1's status stale, so the next call starts run 2.
    clock.advance(CommandSource::FRESHNESS);
    EXPECT_EQ(readLines(source.status()), Lines{"run 2"});
    EXPECT_EQ(runs.load(), 2);
}

// The same objects the executor builds: a real shell, a real program that does not exist.
TEST(CommandSourceRealCommands, AShellCommandLineGivesItsOutputAndErrorLines) {
    // stderr's line follows the stdout lines, and printf's blank line and padding are dropped.
    CommandSource source("Information on output",
                         {"/bin/bash", "-c", "printf 'first\\n\\n  second  \\n'; echo third >&2"});
    // name() gives the title passed to the constructor, not the command.
    EXPECT_EQ(source.name(), "Information on output");
    EXPECT_EQ(readLines(source.status()), (Lines{"first", "second", "third"}));
}

TEST(CommandSourceRealCommands, AMissingProgramGivesOneLineSayingSo) {
    // Without a runner argument the command really runs. The program does not exist, so the status
    // reports that it could not be started, with ENOENT's text.
    CommandSource source("missing", {"vantrel-no-such-program", "--flag"});
    EXPECT_EQ(readLines(source.status()),
              Lines{"Command vantrel-no-such-program --flag could not be started: No such file or "
                    "directory"});
}
