#pragma once

#include <spdlog/spdlog.h>

#include <utility>

#include "frame/LoggerUtils.h"

// The service logger as the API's pieces write to it: every line is flushed at once.
namespace apilog {

inline std::shared_ptr<spdlog::logger> logger() { return LoggerUtils::getInstance()->logger(); }

template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    logger()->info(format, std::forward<Args>(args)...);
    logger()->flush();
}

template <typename... Args>
void warning(fmt::format_string<Args...> format, Args&&... args) {
    logger()->warn(format, std::forward<Args>(args)...);
    logger()->flush();
}

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    logger()->error(format, std::forward<Args>(args)...);
    logger()->flush();
}

}  // namespace apilog
