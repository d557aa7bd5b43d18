#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The last lines of the service log, taken from the file the logger writes now and, when that
// holds too few, from the copy its latest rotation left (for ServiceLog.txt that is
// ServiceLog.1.txt in the same directory). Only complete lines count: a last line without a
// line feed is not part of the tail, and a missing file has no lines. A symbolic link under
// either name is never followed: it counts as a missing file.
class ServiceLogTail {
  public:
    static constexpr size_t DEFAULT_LINE_COUNT = 1000;

    explicit ServiceLogTail(std::string currentLogFile);

    const std::string& currentLogFile() const { return m_currentLogFile; }
    // The name the rotating file sink gives the previous file: "dir/name.1.ext".
    std::string previousLogFile() const;

    // The last `count` complete lines, each followed by a line feed.
    std::string lastLines(size_t count) const;

    // The line count of a query parameter: an empty text gives DEFAULT_LINE_COUNT, decimal
    // digits give their value (beyond the largest size, the largest size); anything else
    // (a sign, a blank, a letter) gives nothing.
    static std::optional<size_t> parseLineCount(const std::string& text);

  private:
    const std::string m_currentLogFile;
};
