#include "acquisition/BoundedLineReader.h"

#include <limits>

BoundedLineReader::Result BoundedLineReader::next(std::istream& in, std::string& line) {
    if (!m_buffer) {
        m_buffer = std::make_unique_for_overwrite<char[]>(m_maxLineBytes + 1);
    }
    in.getline(m_buffer.get(), static_cast<std::streamsize>(m_maxLineBytes + 1));
    const std::streamsize extracted = in.gcount();
    if (in.bad() || (in.fail() && in.eof())) {
        // Nothing left (or the read failed): a line with characters but without a line break
        // still counts below.
        return Result::END;
    }
    ++m_lineNumber;
    if (in.fail()) {
        // The maximum of characters without a line break: skip the rest of the line.
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return Result::TOO_LONG;
    }
    // The last line may end at the end of the stream without a line break; the next read then
    // finds nothing.
    const bool lineBreak = !in.eof();
    line.assign(m_buffer.get(), static_cast<size_t>(extracted) - (lineBreak ? 1u : 0u));
    return Result::LINE;
}
