#include "checks/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "frame/FileDescriptor.h"
#include "frame/ShutdownEngine.h"
#include "frame/StopDescriptor.h"

namespace {

using std::chrono::steady_clock;

// How often a program that has closed its output is asked whether it has ended.
constexpr std::chrono::milliseconds REAP_STEP{5};
constexpr size_t READ_PIECE = 1024;

// Signals whose disposition the program gets back at the default: the service ignores or
// handles some of them, and an ignored signal would stay ignored across exec.
constexpr int SIGNALS_TO_DEFAULT[] = {SIGPIPE, SIGCHLD, SIGINT,  SIGTERM, SIGHUP,
                                      SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// Failures of posix_spawnp that mean no process could be created at all, as opposed to a
// program that could not be executed.
bool isResourceError(int error) {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

// The file actions and attributes of one spawn: output and error onto the pipe, input from
// /dev/null, a process group of its own, no blocked signals and default dispositions.
class SpawnSetup {
  public:
    explicit SpawnSetup(int writeFd) {
        m_error = posix_spawn_file_actions_init(&m_actions);
        if (m_error != 0) {
            return;
        }
        m_actionsReady = true;
        m_error = posix_spawnattr_init(&m_attributes);
        if (m_error != 0) {
            return;
        }
        m_attributesReady = true;

        sigset_t noSignals;
        sigemptyset(&noSignals);
        sigset_t toDefault;
        sigemptyset(&toDefault);
        for (const int signum : SIGNALS_TO_DEFAULT) {
            sigaddset(&toDefault, signum);
        }
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        const int steps[] = {
            posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
            posix_spawn_file_actions_adddup2(&m_actions, writeFd, STDOUT_FILENO),
            posix_spawn_file_actions_adddup2(&m_actions, writeFd, STDERR_FILENO),
            posix_spawnattr_setflags(&m_attributes, flags),
            posix_spawnattr_setpgroup(&m_attributes, 0),
            posix_spawnattr_setsigmask(&m_attributes, &noSignals),
            posix_spawnattr_setsigdefault(&m_attributes, &toDefault),
        };
        for (const int step : steps) {
            if (step != 0 && m_error == 0) {
                m_error = step;
            }
        }
    }
    ~SpawnSetup() {
        if (m_attributesReady) {
            posix_spawnattr_destroy(&m_attributes);
        }
        if (m_actionsReady) {
            posix_spawn_file_actions_destroy(&m_actions);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int error() const { return m_error; }
    const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }

  private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_actionsReady = false;
    bool m_attributesReady = false;
    int m_error = 0;
};

// The exit status as a shell reports it: the program's own, or 128 + the signal's number.
int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : -1;
}

int waitForExit(pid_t pid) {
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exitStatusOf(waitStatus);
}

// Kills the program and whatever it started in its process group, then reaps the program. The
// program itself is killed by its id as well, in case it has left its group.
int killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    return waitForExit(pid);
}

}  // namespace

CommandRunner::CommandRunner(ShutdownEngine* shutdown, std::chrono::milliseconds timeLimit,
                             size_t outputLimit)
    : m_shutdown(shutdown != nullptr ? shutdown : ShutdownEngine::instance()),
      m_timeLimit(timeLimit),
      m_outputLimit(outputLimit) {}

CommandRunner::Result CommandRunner::run(const std::vector<std::string>& argv) const {
    Result result;
    if (argv.empty() || argv.front().empty()) {
        result.outcome = Outcome::NOT_STARTED;
        result.errorNumber = ENOENT;
        return result;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.outcome = Outcome::NO_PROCESS;
        result.errorNumber = errno;
        return result;
    }
    // Both ends are close-on-exec, so programs started at the same time by other threads never
    // hold this pipe open; the program gets the write end through the dup2 actions.
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);

    SpawnSetup setup(writeEnd.get());
    if (setup.error() != 0) {
        result.outcome = Outcome::NO_PROCESS;
        result.errorNumber = setup.error();
        return result;
    }

    std::vector<std::string> words = argv;
    std::vector<char*> arguments;
    arguments.reserve(words.size() + 1);
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);

    const auto deadline = steady_clock::now() + m_timeLimit;
    pid_t pid = -1;
    const int spawnError = ::posix_spawnp(&pid, arguments[0], setup.actions(), setup.attributes(),
                                          arguments.data(), environ);
    if (spawnError != 0) {
        result.outcome = isResourceError(spawnError) ? Outcome::NO_PROCESS : Outcome::NOT_STARTED;
        result.errorNumber = spawnError;
        return result;
    }
    writeEnd.close();

    result.outcome = collect(readEnd.get(), deadline, result.output);
    readEnd.close();
    if (result.outcome == Outcome::FINISHED) {
        result.exitStatus = reapFinished(pid, deadline);
    } else {
        killAndReap(pid);
    }
    return result;
}

CommandRunner::Outcome CommandRunner::collect(int readFd, steady_clock::time_point deadline,
                                              std::string& output) const {
    char piece[READ_PIECE];
    // A shutdown ends the wait for output at once.
    const StopDescriptor shutdown;
    const int listener = m_shutdown->addWakeListener([&shutdown] { shutdown.signal(); });
    struct ListenerRemoval {
        ShutdownEngine* engine;
        int id;
        ~ListenerRemoval() { engine->removeWakeListener(id); }
    } removal{m_shutdown, listener};
    // Without a descriptor for the shutdown, it is looked at every tenth of a second.
    const std::chrono::milliseconds longestWait =
        shutdown.valid() ? std::chrono::hours(24) : std::chrono::milliseconds(100);
    while (true) {
        if (m_shutdown->inShutdown()) {
            return Outcome::SHUTDOWN;
        }
        const auto remaining = deadline - steady_clock::now();
        if (remaining <= steady_clock::duration::zero()) {
            return Outcome::TIMED_OUT;
        }
        // Rounded up, so a remaining fraction of a millisecond does not spin.
        const auto wait =
            std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining), longestWait);
        pollfd watched[2] = {{readFd, POLLIN, 0}, {shutdown.get(), POLLIN, 0}};
        const int ready = ::poll(watched, 2, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            // The pipe cannot be watched any more; what was read is all there is.
            return Outcome::FINISHED;
        }
        if (ready <= 0 || watched[0].revents == 0) {
            continue;
        }
        const ssize_t got = ::read(readFd, piece, sizeof(piece));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return Outcome::FINISHED;
        }
        if (got == 0) {
            return Outcome::FINISHED;
        }
        const size_t room = m_outputLimit - output.size();
        output.append(piece, std::min(static_cast<size_t>(got), room));
        if (output.size() >= m_outputLimit) {
            return Outcome::OUTPUT_LIMIT;
        }
    }
}

int CommandRunner::reapFinished(pid_t pid, steady_clock::time_point deadline) const {
    while (true) {
        int waitStatus = 0;
        const pid_t reaped = ::waitpid(pid, &waitStatus, WNOHANG);
        if (reaped == pid) {
            return exitStatusOf(waitStatus);
        }
        if (reaped < 0 && errno != EINTR) {
            return -1;
        }
        if (steady_clock::now() >= deadline || m_shutdown->inShutdown()) {
            return killAndReap(pid);
        }
        std::this_thread::sleep_for(REAP_STEP);
    }
}
