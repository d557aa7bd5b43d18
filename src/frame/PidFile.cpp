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
    auto log = LoggerUtils::getInstance()->logger();
    log->info("PID for the main Program is : {}", pid);
    log->flush();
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
    auto log = LoggerUtils::getInstance()->logger();
    if (!m_path.empty() && std::remove(m_path.c_str()) == 0) {
        log->info("PID File successfully deleted");
    } else {
        log->error("Error deleting the Process PID file{}", m_path);
    }
    log->flush();
}
