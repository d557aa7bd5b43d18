#include "frame/PidFile.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"

void PidFile::createPID() {
    const auto pid = ::getpid();
    auto log = LoggerUtils::getInstance()->logger();
    log->info("PID for the main Program is : {}", pid);
    log->flush();
    m_path = FileAndDirectoryNameFactory::baseDirectoryForServiceLogs() + "currentPID.pid";
    std::ofstream out(m_path, std::ios::trunc);
    out << pid << '\n';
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
