#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace testsupport {

// The real vantrel binary in a throwaway development tree:
//   <root>/build/bin/vantrel, <root>/build/templates, <root>/build/helper, and the runtime
//   files below <root>/devFiles. Standard output and error go to files in <root>.
class VantrelProcess {
  public:
    VantrelProcess();

    const std::string& root() const { return m_dir.path(); }
    std::string devFiles() const { return root() + "/devFiles/"; }
    std::string settingsFile(const std::string& app = "vantrel") const;
    std::string serviceLogDir() const { return devFiles() + "logs/vantrel/ServiceLogs/"; }
    std::string serviceLog() const { return serviceLogDir() + "ServiceLog.txt"; }
    std::string templatesDir() const { return root() + "/build/templates/"; }
    std::string importDir() const { return root() + "/build/helper/FileImport/"; }

    void start(const std::vector<std::string>& args = {});
    // Starts the binary through a launcher (for example setpriv to run it as another user).
    void startThrough(const std::vector<std::string>& launcher,
                      const std::vector<std::string>& args = {});
    pid_t pid() const { return m_process.pid(); }
    void signal(int signum) { m_process.signal(signum); }

    std::string standardOutput() const { return readFile(root() + "/stdout.txt"); }
    std::string standardError() const { return readFile(root() + "/stderr.txt"); }
    std::string logText() const { return readFile(serviceLog()); }

    // Polls until the text appears in the service log (or the given file); false on timeout.
    bool waitForLog(const std::string& text,
                    std::chrono::seconds timeout = std::chrono::seconds(20)) const;
    bool waitForOutput(const std::string& text,
                       std::chrono::seconds timeout = std::chrono::seconds(20)) const;
    // The exit status, or nothing when the process did not end in time or ended by a signal.
    std::optional<int> waitForExit(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        return m_process.waitForExit(timeout);
    }
    bool running() { return m_process.running(); }

  private:
    TempDir m_dir;
    Process m_process;
};

}  // namespace testsupport
