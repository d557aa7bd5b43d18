#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

// Reads a stream line by line, each line at most a fixed number of bytes long, so a file
// without line breaks cannot make it hold more than that. The rest of a longer line is skipped.
class BoundedLineReader {
  public:
    enum class Result { LINE, TOO_LONG, END };

    explicit BoundedLineReader(size_t maxLineBytes) : m_maxLineBytes(maxLineBytes) {}

    // The next line into `line`, without its line break. END when nothing is left or the
    // stream failed (the stream's state tells which); a last line without a line break is
    // still a LINE. TOO_LONG when the line has more than the maximum of bytes before its
    // break; `line` is then unchanged and the stream stands after the line.
    Result next(std::istream& in, std::string& line);

    // Lines handed out or skipped since the last restart.
    int64_t lineNumber() const { return m_lineNumber; }
    void restart() { m_lineNumber = 0; }

  private:
    const size_t m_maxLineBytes;
    std::unique_ptr<char[]> m_buffer;  // m_maxLineBytes + 1, made at the first read
    int64_t m_lineNumber = 0;
};
