/*
 * Runs real child processes through CommandRunner and checks each Result for its outcome, exit
 * status, error number and captured output. Each test builds a runner on the fixture's own
 * ShutdownEngine, sometimes with a short time limit or a small output limit, and gives it an argv.
 * Together the tests cover merged stdout and stderr, exit codes and signals, arguments passed
 * without a shell, programs that fail to exec, hung programs, output closed early, shutdown during
 * a run, output truncation and the SIGPIPE disposition the child gets. A temporary directory holds
 * scripts and marker files, and processEnded reads /proc to confirm that a killed grandchild is
 * really gone.
 */
#include "checks/CommandRunner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "frame/ShutdownEngine.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Outcome = CommandRunner::Outcome;

// Long enough never to be reached unless something is broken.
constexpr auto EVENT_DEADLINE = 20s;
// Short enough to keep the tests quick when a program is meant to hang.
constexpr auto SHORT_LIMIT = 300ms;

// True once the process is gone or a zombie (killed, waiting for whoever reaps orphans here).
bool processEnded(const std::string& pid) {
    // If the /proc entry cannot be read, the process no longer exists, so it counts as ended.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    // The name in parentheses may itself contain spaces or ')', so the state field is found after
    // the last ')'. For "123 (sleep) Z ..." the compare sees ") Z" and returns true.
    const auto afterName = text.rfind(')');
    return afterName != std::string::npos && text.compare(afterName, 3, ") Z") == 0;
}

// Each test gets its own shutdown engine, so triggering it in one test cannot end runs in another.
// Each test also gets a fresh temporary directory.
class CommandRunnerTest : public testing::Test {
  protected:
    ShutdownEngine m_shutdown;
    testsupport::TempDir m_dir{"vantrel-runner"};
};

}  // namespace

TEST_F(CommandRunnerTest, CollectsOutputAndErrorInTheOrderWritten) {
    const CommandRunner runner(&m_shutdown);
    // Both streams reach the runner as one, so "err" lands between "out" and "more" in the order
    // it was written.
    const auto result = runner.run({"/bin/sh", "-c", "echo out; echo err >&2; echo more"});
    EXPECT_EQ(result.outcome, Outcome::FINISHED);
    EXPECT_EQ(result.output, "out\nerr\nmore\n");
}

TEST_F(CommandRunnerTest, TheExitStatusIsTheProgramsOwnOr128PlusTheSignal) {
    const CommandRunner runner(&m_shutdown);
    const struct {
        const char* script;
        int status;
    } cases[] = {{"exit 0", 0}, {"echo failed; exit 3", 3}, {"kill -9 $$", 128 + SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = runner.run({"/bin/sh", "-c", c.script});
        EXPECT_EQ(result.outcome, Outcome::FINISHED);
        EXPECT_EQ(result.exitStatus, c.status);
    }
}

TEST_F(CommandRunnerTest, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
    const CommandRunner runner(&m_shutdown);
    // A shell would expand $HOME and run "; echo injected" as a second command. printf's "%s|"
    // instead prints each argument literally, followed by a bar.
    const auto result = runner.run({"printf", "%s|", "$HOME", "a b", "; echo injected"});
    EXPECT_EQ(result.outcome, Outcome::FINISHED);
    EXPECT_EQ(result.output, "$HOME|a b|; echo injected|");
}

TEST_F(CommandRunnerTest, AProgramThatCannotBeExecutedIsReportedNotStarted) {
    const std::string notExecutable = m_dir.path() + "/script.sh";
    testsupport::writeFile(notExecutable, "#!/bin/sh\necho never\n");
    ::chmod(notExecutable.c_str(), 0644);

    const struct {
        std::vector<std::string> argv;
        int error;
    } cases[] = {
        {{"vantrel-no-such-program", "--version"}, ENOENT},
        {{"/nonexistent/directory/program"}, ENOENT},
        {{notExecutable}, EACCES},
        {{}, ENOENT},
    };
    const CommandRunner runner(&m_shutdown);
    for (const auto& c : cases) {
        // The empty argv has no front element to use as a label.
        SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.front());
        const auto result = runner.run(c.argv);
        EXPECT_EQ(result.outcome, Outcome::NOT_STARTED);
        EXPECT_EQ(result.errorNumber, c.error);
        // Nothing ran, so nothing was captured.
        EXPECT_EQ(result.output, "");
    }
}

TEST_F(CommandRunnerTest, AHungProgramIsKilledWithWhatItStartedAtTheTimeLimit) {
    const CommandRunner runner(&m_shutdown, SHORT_LIMIT);
    // The shell prints the process id of its child and then waits for it forever.
    const auto result = runner.run({"/bin/sh", "-c", "sleep 600 & echo $!; wait"});
    EXPECT_EQ(result.outcome, Outcome::TIMED_OUT);
    // Only the first line holds the pid that the shell echoed before it blocked.
    const std::string child = result.output.substr(0, result.output.find('\n'));
    ASSERT_FALSE(child.empty());
    // The test checks the grandchild, not the shell, to show that the time limit also ends what
    // the program started.
    EXPECT_TRUE(testsupport::waitUntil([&] { return processEnded(child); }, EVENT_DEADLINE))
        << "sleep " << child << " still runs";
}

TEST_F(CommandRunnerTest, AProgramThatClosesItsOutputButStaysIsStoppedAtTheTimeLimit) {
    const CommandRunner runner(&m_shutdown, SHORT_LIMIT);
    // Closing both streams ends the runner's input, but sleep keeps the shell alive. The run still
    // has to return, and that happens at the time limit.
    const auto result = runner.run({"/bin/sh", "-c", "echo done; exec >&- 2>&-; sleep 600"});
    // All of the output was read, so the run counts as finished.
    EXPECT_EQ(result.outcome, Outcome::FINISHED);
    EXPECT_EQ(result.output, "done\n");
}

TEST_F(CommandRunnerTest, ShutdownEndsARunningProgram) {
    const std::string started = m_dir.path() + "/started";
    const CommandRunner runner(&m_shutdown);  // the default limit is far away
    // run blocks until the program ends, so it goes on another thread while this thread triggers
    // shutdown.
    auto run = std::async(std::launch::async, [&] {
        return runner.run(
            {"/bin/sh", "-c", "echo before; touch '" + started + "'; exec sleep 600"});
    });
    // The marker is touched after "before" is echoed. Seeing the marker therefore means the output
    // was written and sleep is about to start.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return std::filesystem::exists(started); }, EVENT_DEADLINE));
    m_shutdown.triggerShutdown();
    // EVENT_DEADLINE is far shorter than the 600 s sleep, so a ready future shows that shutdown
    // ended the run, not the program.
    ASSERT_EQ(run.wait_for(EVENT_DEADLINE), std::future_status::ready);
    const auto result = run.get();
    EXPECT_EQ(result.outcome, Outcome::SHUTDOWN);
    EXPECT_EQ(result.output, "before\n");
}

TEST_F(CommandRunnerTest, OutputIsCutOffAtTheSizeLimitAndTheProgramStopped) {
    // The limit is 64 KiB, 65536 bytes. yes writes without end, so only this limit can stop it.
    constexpr size_t LIMIT = 64 * 1024;
    const CommandRunner runner(&m_shutdown, CommandRunner::DEFAULT_TIME_LIMIT, LIMIT);
    const auto result = runner.run({"yes"});
    EXPECT_EQ(result.outcome, Outcome::OUTPUT_LIMIT);
    // The captured output is exactly LIMIT bytes long, never more.
    EXPECT_EQ(result.output.size(), LIMIT);
}

TEST_F(CommandRunnerTest, TheProgramDoesNotInheritAnIgnoredSigpipe) {
    // A library of the service ignores SIGPIPE; a pipeline in the program must still end the
    // usual way instead of complaining about a broken pipe.
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Sets this test process to ignore SIGPIPE; previous keeps the old disposition so it can be
    // restored.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    const CommandRunner runner(&m_shutdown);
    // head exits after one line, and yes must then die of SIGPIPE on its next write. Otherwise the
    // output would hold more than "y\n".
    const auto result = runner.run({"/bin/sh", "-c", "yes | head -n 1"});
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result.outcome, Outcome::FINISHED);
    EXPECT_EQ(result.output, "y\n");
}
