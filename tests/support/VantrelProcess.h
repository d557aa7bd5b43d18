#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

// The real vantrel binary in a throwaway development tree:
//   <root>/build/bin/vantrel, <root>/build/templates, <root>/build/helper, and the runtime
//   files below <root>/devFiles. Standard output and error go to files in <root>.
class VantrelProcess {
public:
    VantrelProcess();
    ~VantrelProcess();  // kills a process that is still running

    const std::string& root() const { return m_dir.path(); }
    std::string devFiles() const { return root() + "/devFiles/"; }
    std::string settingsFile(const std::string& app = "vantrel") const;
    std::string serviceLogDir() const { return devFiles() + "logs/vantrel/ServiceLogs/"; }
    std::string serviceLog() const { return serviceLogDir() + "ServiceLog.txt"; }
    std::string templatesDir() const { return root() + "/build/templates/"; }

    void start(const std::vector<std::string>& args = {});
    pid_t pid() const { return m_pid; }
    void signal(int signum) const;

    std::string standardOutput() const { return readFile(root() + "/stdout.txt"); }
    std::string standardError() const { return readFile(root() + "/stderr.txt"); }
    std::string logText() const { return readFile(serviceLog()); }

    // Polls until the text appears in the service log (or the given file); false on timeout.
    bool waitForLog(const std::string& text,
                    std::chrono::seconds timeout = std::chrono::seconds(20)) const;
    bool waitForOutput(const std::string& text,
                       std::chrono::seconds timeout = std::chrono::seconds(20)) const;
    // The exit status, or nothing when the process did not end in time or ended by a signal.
    std::optional<int> waitForExit(std::chrono::seconds timeout = std::chrono::seconds(20));
    bool running();

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    bool m_exited = false;
    std::optional<int> m_exitStatus;
};

}  // namespace testsupport
