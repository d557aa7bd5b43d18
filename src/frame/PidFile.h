#pragma once

#include <string>

// The PID file "currentPID.pid" in the instance's own service-log directory (for the base
// instance logs/vantrel/ServiceLogs/, for instance 2 logs/vantrel-2/ServiceLogs/): the process
// id and a newline.
class PidFile {
  public:
    // Logs the process id and writes the file; remembers where it was written.
    void createPID();
    // Removes the file written by createPID() and logs the outcome.
    void clearPID();

    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};
