#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

// Owns the service's one logger: colour console on standard error plus a rotating file
// "ServiceLog.txt" (10 MiB, 30 rotated copies) in the service-log directory of the base
// application name, which all instances share. The logger is named after the application name
// with the instance suffix ("vantrel", "vantrel-2"), so each line shows which instance wrote it.
class LoggerUtils {
  public:
    static constexpr size_t MAX_FILE_SIZE = 10485760;
    static constexpr size_t MAX_FILES = 30;

    // Creates the logger on first use; throws when the log file cannot be opened.
    static LoggerUtils* getInstance();

    std::shared_ptr<spdlog::logger> logger() const { return m_mainLogger; }
    const std::string& filePath() const { return m_filePath; }

    // Builds a logger with the service's two sinks on the given file (also used by tests).
    static std::shared_ptr<spdlog::logger> createServiceLogger(const std::string& name,
                                                               const std::string& filePath);

    virtual ~LoggerUtils() = default;

  private:
    LoggerUtils();
    std::string m_filePath;
    std::shared_ptr<spdlog::logger> m_mainLogger;
};

// The service's logger: the one way the code writes to the service log. Lines at info level and
// above are flushed as they are written.
inline std::shared_ptr<spdlog::logger> serviceLogger() {
    return LoggerUtils::getInstance()->logger();
}
