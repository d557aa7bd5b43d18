#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A child process started with its output in files; killed when the object goes away.
class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void start(const std::vector<std::string>& argv, const std::string& stdoutFile,
               const std::string& stderrFile, const std::string& workDir = "");
    bool running();
    void signal(int signum);
    // The exit status, or nothing when it did not end in time or ended by a signal.
    std::optional<int> waitForExit(std::chrono::seconds timeout);
    // SIGTERM, then SIGKILL if it does not end within the grace time.
    void stop(std::chrono::seconds grace = std::chrono::seconds(5));
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    bool m_exited = true;
    std::optional<int> m_exitStatus;
};

// Polls the condition every 20 ms until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool portAccepts(int port);

}  // namespace testsupport
