/*
 * Tests reading the last complete lines of a service log that spans the current file and its first
 * rotated copy, which holds the older lines. The fixture gives each test a fresh temporary
 * directory and a tail built on the current file's path before either file exists, so every
 * lastLines call reads whatever is on disk at that moment. Further cases cover missing files and
 * symbolic links under either name. Parsing a requested line count from text is tested separately.
 */
#include "api/ServiceLogTail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/TempDir.h"

using testsupport::writeFile;

namespace {

// A service-log directory with a current and a previous file.
class ServiceLogTailTest : public testing::Test {
  protected:
    // The previous file holds the older lines; lastLines joins it before the current file.
    void write(const std::string& previous, const std::string& current) {
        writeFile(dir.path() + "/ServiceLog.1.txt", previous);
        writeFile(dir.path() + "/ServiceLog.txt", current);
    }

    // Members initialize in declaration order, so the directory exists before the tail's
    // constructor uses its path.
    testsupport::TempDir dir{"vantrel-logtail"};
    ServiceLogTail tail{dir.path() + "/ServiceLog.txt"};
};

}  // namespace

TEST_F(ServiceLogTailTest, PreviousFileIsTheFirstRotatedCopy) {
    EXPECT_EQ(tail.previousLogFile(), dir.path() + "/ServiceLog.1.txt");
}

TEST_F(ServiceLogTailTest, TakesTheLastLinesAcrossTheRotation) {
    write("p1\np2\np3\np4\n", "c1\nc2\nc3\n");
    struct Case {
        size_t count;
        const char* expected;
    };
    // Counts up to 3 come only from the current file. For 5, all 3 current lines plus the last 2
    // previous lines (p3, p4) are returned. 7 and above return all 7 lines, and size_t's maximum
    // shows the count never overflows when it spans both files.
    const Case cases[] = {
        {0, ""},
        {1, "c3\n"},
        {2, "c2\nc3\n"},
        {3, "c1\nc2\nc3\n"},
        {5, "p3\np4\nc1\nc2\nc3\n"},
        {7, "p1\np2\np3\np4\nc1\nc2\nc3\n"},
        {1000, "p1\np2\np3\np4\nc1\nc2\nc3\n"},
        {std::numeric_limits<size_t>::max(), "p1\np2\np3\np4\nc1\nc2\nc3\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tail.lastLines(c.count), c.expected) << c.count;
    }
}

TEST_F(ServiceLogTailTest, ALastLineWithoutLineFeedIsNotPartOfTheTail) {
    // Unterminated lines are skipped in both files. A count of 3 takes c1 and c2 from the current
    // file, then p1, because "partial previous" is not counted.
    write("p1\npartial previous", "c1\nc2\nbeing written");
    EXPECT_EQ(tail.lastLines(1), "c2\n");
    EXPECT_EQ(tail.lastLines(3), "p1\nc1\nc2\n");
}

TEST_F(ServiceLogTailTest, MissingFilesHaveNoLines) {
    EXPECT_EQ(tail.lastLines(10), "");
    // The file is created after the first call, which shows the tail rereads on each call instead
    // of caching.
    writeFile(dir.path() + "/ServiceLog.txt", "only\n");
    EXPECT_EQ(tail.lastLines(10), "only\n");
}

// A link planted under either name is not read (it could lead to any file the service may
// read): it counts as a missing file, and the other file is still read.
TEST_F(ServiceLogTailTest, ALinkUnderEitherNameCountsAsAMissingFile) {
    // The link target lies outside the log directory.
    testsupport::TempDir outside{"vantrel-outside"};
    const std::string secret = outside.path() + "/settings.json";
    writeFile(secret, "\"settingsPassword\": \"hash\"\n");
    struct Case {
        const char* linked;
        const char* otherName;
        const char* otherContent;
    };
    const Case cases[] = {
        {"ServiceLog.1.txt", "ServiceLog.txt", "c1\nc2\n"},
        {"ServiceLog.txt", "ServiceLog.1.txt", "p1\np2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linked);
        // Both names are removed each round, so the link from the first case does not carry over
        // into the second.
        std::filesystem::remove(dir.path() + "/ServiceLog.txt");
        std::filesystem::remove(dir.path() + "/ServiceLog.1.txt");
        std::filesystem::create_symlink(secret, dir.path() + "/" + c.linked);
        writeFile(dir.path() + "/" + c.otherName, c.otherContent);
        EXPECT_EQ(tail.lastLines(10), c.otherContent);
        // substr(3) drops the first three-character line, leaving "c2\n" or "p2\n", the last line
        // of whichever file is real.
        EXPECT_EQ(tail.lastLines(1), std::string(c.otherContent).substr(3));
    }
}

TEST(ServiceLogTailCount, OnlyDecimalDigitsAreACount) {
    struct Case {
        const char* text;
        std::optional<size_t> count;
    };
    // An empty text means the default count, and an overlong number saturates to size_t's maximum.
    // Any sign, space, fraction, hex prefix or letter gives nullopt.
    const Case cases[] = {
        {"", ServiceLogTail::DEFAULT_LINE_COUNT},
        {"0", 0},
        {"5", 5},
        {"007", 7},
        {"99999999999999999999999", std::numeric_limits<size_t>::max()},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServiceLogTail::parseLineCount(c.text), c.count) << "'" << c.text << "'";
    }
}
