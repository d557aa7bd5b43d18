#include "frame/LoggerUtils.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/TempDir.h"

namespace fs = boost::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string rotated(const std::string& dir, int n) {
    return dir + "/ServiceLog." + std::to_string(n) + ".txt";
}

// Writes a little more than one file's worth of lines.
void fillOneFile(spdlog::logger& logger) {
    const std::string line(1000, 'x');
    for (size_t written = 0; written <= LoggerUtils::MAX_FILE_SIZE; written += line.size() + 40) {
        logger.info(line);
    }
    logger.flush();
}

class ServiceLoggerTest : public testing::Test {
  protected:
    TempDir dir{"vantrel-log"};
    std::string file = dir.path() + "/ServiceLog.txt";
};

}  // namespace

TEST_F(ServiceLoggerTest, InfoIsWrittenAtOnceDebugIsNotAndTheFileModeIsFixed) {
    auto logger = LoggerUtils::createServiceLogger("vantrel", file);
    logger->debug("a debug line");
    logger->info("an info line {}", 7);
    // No flush: the line is in the file as soon as it is logged.
    const std::string text = readFile(file);
    EXPECT_NE(text.find("] [vantrel] [info] an info line 7"), std::string::npos);
    EXPECT_EQ(text.find("a debug line"), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::all_all,
              fs::owner_read | fs::owner_write | fs::group_read | fs::group_write);
}

TEST_F(ServiceLoggerTest, RestartAppendsToTheExistingFile) {
    writeFile(file, "line of an earlier run\n");
    auto logger = LoggerUtils::createServiceLogger("vantrel", file);
    logger->info("line of this run");
    logger->flush();
    const std::string text = readFile(file);
    EXPECT_EQ(text.rfind("line of an earlier run\n", 0), 0u);
    EXPECT_NE(text.find("line of this run"), std::string::npos);
}

TEST_F(ServiceLoggerTest, RotationShiftsCopiesAndDropsTheOldest) {
    for (int n = 1; n <= 30; ++n) {
        writeFile(rotated(dir.path(), n), "copy " + std::to_string(n) + "\n");
    }
    writeFile(file, "current before rotation\n");
    auto logger = LoggerUtils::createServiceLogger("vantrel", file);
    fillOneFile(*logger);

    EXPECT_EQ(readFile(rotated(dir.path(), 30)), "copy 29\n");
    EXPECT_EQ(readFile(rotated(dir.path(), 2)), "copy 1\n");
    EXPECT_EQ(readFile(rotated(dir.path(), 1)).rfind("current before rotation\n", 0), 0u);
    EXPECT_FALSE(fs::exists(rotated(dir.path(), 31)));
    EXPECT_LE(fs::file_size(file), LoggerUtils::MAX_FILE_SIZE);
}

TEST_F(ServiceLoggerTest, FirstRotationAfterTenMebibytes) {
    auto logger = LoggerUtils::createServiceLogger("vantrel", file);
    fillOneFile(*logger);
    ASSERT_TRUE(fs::exists(rotated(dir.path(), 1)));
    EXPECT_LE(fs::file_size(rotated(dir.path(), 1)), LoggerUtils::MAX_FILE_SIZE);
    EXPECT_GT(fs::file_size(rotated(dir.path(), 1)), LoggerUtils::MAX_FILE_SIZE - 2000);
    EXPECT_FALSE(fs::exists(rotated(dir.path(), 2)));
}

TEST_F(ServiceLoggerTest, UnopenableFileFailsCreation) {
    writeFile(dir.path() + "/plain", "a file, not a directory");
    EXPECT_THROW(LoggerUtils::createServiceLogger("vantrel", dir.path() + "/plain/x.txt"),
                 std::exception);
}
