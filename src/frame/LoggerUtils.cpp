#include "frame/LoggerUtils.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "frame/FileAndDirectoryNameFactory.h"

LoggerUtils* LoggerUtils::getInstance() {
    static LoggerUtils* const LoggerInstance = new LoggerUtils();
    return LoggerInstance;
}

LoggerUtils::LoggerUtils()
    : m_filePath(FileAndDirectoryNameFactory::sharedServiceLogDirectory() + "ServiceLog.txt"),
      m_mainLogger(
          createServiceLogger(FileAndDirectoryNameFactory::getApplicationName(), m_filePath)) {
    // From now on the layout code reports into this log, starting with what it kept while the
    // log was being built.
    FileAndDirectoryNameFactory::setReporter(
        [logger = m_mainLogger](spdlog::level::level_enum level, const std::string& text) {
            logger->log(level, text);
            logger->flush();
        });
}

std::shared_ptr<spdlog::logger> LoggerUtils::createServiceLogger(const std::string& name,
                                                                 const std::string& filePath) {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
    auto file =
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filePath, MAX_FILE_SIZE, MAX_FILES);
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{console, file});
    logger->set_level(spdlog::level::info);
    // Every line reaches the file at once: a reader following the log sees it as it happens,
    // and a crash or a kill loses none of the lines before it.
    logger->flush_on(spdlog::level::info);
    FileAndDirectoryNameFactory::setFilePermissions(filePath);
    return logger;
}
