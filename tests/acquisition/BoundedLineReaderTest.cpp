#include "acquisition/BoundedLineReader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole text; a line stands as its text, a too long line as "<too long>".
std::vector<std::string> readAll(const std::string& text, size_t maxLineBytes,
                                 int64_t* lineNumber = nullptr) {
    std::istringstream in(text);
    BoundedLineReader reader(maxLineBytes);
    std::vector<std::string> lines;
    std::string line = "unchanged";
    for (;;) {
        const BoundedLineReader::Result result = reader.next(in, line);
        if (result == BoundedLineReader::Result::END) break;
        lines.push_back(result == BoundedLineReader::Result::LINE ? line : "<too long>");
    }
    if (lineNumber != nullptr) *lineNumber = reader.lineNumber();
    return lines;
}

}  // namespace

TEST(BoundedLineReader, LinesUpToTheLimit) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* text;
        size_t max;
        Lines lines;
    };
    const Case cases[] = {
        {"", 4, {}},
        {"a\nb\n", 4, {"a", "b"}},
        // The last line may end without a line break.
        {"a\nbc", 4, {"a", "bc"}},
        {"\n\n", 4, {"", ""}},
        // Exactly the limit is a line, with or without its break; one more is too long and
        // the rest of that line is skipped.
        {"abcd\nabcd", 4, {"abcd", "abcd"}},
        {"abcde\nx\n", 4, {"<too long>", "x"}},
        {"abcdefghijklmnop", 4, {"<too long>"}},
        // Carriage returns are bytes like any other.
        {"ab\r\n", 4, {"ab\r"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAll(c.text, c.max), c.lines) << testing::PrintToString(c.text);
    }
}

TEST(BoundedLineReader, CountsEveryLineUntilRestarted) {
    int64_t count = 0;
    readAll("a\nabcdefgh\nb", 4, &count);
    EXPECT_EQ(count, 3);

    std::istringstream in("x\ny\n");
    BoundedLineReader reader(4);
    std::string line;
    reader.next(in, line);
    reader.restart();
    reader.next(in, line);
    EXPECT_EQ(line, "y");
    EXPECT_EQ(reader.lineNumber(), 1);
}
