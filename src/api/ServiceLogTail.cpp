#include "api/ServiceLogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <charconv>
#include <limits>

namespace {

// A symbolic link planted under a log file's name is not followed (it could lead to any file
// the service may read), and neither is read anything but a regular file: both count as a
// missing file.
std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char block[65536];
        for (;;) {
            const ssize_t got = ::read(fd, block, sizeof(block));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            text.append(block, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return text;
}

// The complete lines of a text from line `first` (0-based) on, with their line feeds.
std::string completeLinesFrom(const std::string& text, size_t first) {
    size_t start = 0;
    for (size_t line = 0; line < first; ++line) {
        start = text.find('\n', start) + 1;
    }
    const size_t end = text.rfind('\n');
    return end == std::string::npos || start > end ? "" : text.substr(start, end + 1 - start);
}

size_t completeLineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

ServiceLogTail::ServiceLogTail(std::string currentLogFile)
    : m_currentLogFile(std::move(currentLogFile)) {}

std::string ServiceLogTail::previousLogFile() const {
    const boost::filesystem::path current(m_currentLogFile);
    const boost::filesystem::path previous =
        current.parent_path() / (current.stem().string() + ".1" + current.extension().string());
    return previous.string();
}

std::string ServiceLogTail::lastLines(size_t count) const {
    // The previous file first: a rotation in between then at worst repeats lines, it never
    // skips the ones that moved.
    const std::string previous = readWholeFile(previousLogFile());
    const std::string current = readWholeFile(m_currentLogFile);
    const size_t currentLines = completeLineCount(current);
    if (count < currentLines) {
        return completeLinesFrom(current, currentLines - count);
    }
    const size_t previousLines = completeLineCount(previous);
    const size_t fromPrevious = std::min(count - currentLines, previousLines);
    return completeLinesFrom(previous, previousLines - fromPrevious) +
           completeLinesFrom(current, 0);
}

std::optional<size_t> ServiceLogTail::parseLineCount(const std::string& text) {
    if (text.empty()) {
        return DEFAULT_LINE_COUNT;
    }
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        return std::numeric_limits<size_t>::max();
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}
