#include "frame/PidFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/WriteAll.h"

void PidFile::createPID() {
    const auto pid = ::getpid();
    serviceLogger()->info("PID for the main Program is : {}", pid);
    m_path = FileAndDirectoryNameFactory::baseDirectoryForServiceLogs() + "currentPID.pid";
    // Never through a symbolic link: the directory may be shared with the service's group.
    const int fd =
        ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        writeAll(fd, std::to_string(pid) + "\n");
        ::close(fd);
    }
}

void PidFile::clearPID() {
    if (!m_path.empty() && std::remove(m_path.c_str()) == 0) {
        serviceLogger()->info("PID File successfully deleted");
    } else {
        serviceLogger()->error("Error deleting the Process PID file{}", m_path);
    }
}
