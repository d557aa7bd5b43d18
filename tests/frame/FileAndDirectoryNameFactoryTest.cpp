#include "frame/FileAndDirectoryNameFactory.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "frame/LoggerUtils.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using Factory = FileAndDirectoryNameFactory;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

fs::perms modeOf(const std::string& path) { return fs::status(path).permissions() & fs::all_all; }

// Owner and group share the service's files; other local users get nothing.
constexpr fs::perms DIRECTORY_MODE = fs::owner_all | fs::group_all;
constexpr fs::perms FILE_MODE = fs::owner_read | fs::owner_write | fs::group_read | fs::group_write;

class LayoutTest : public testing::Test {
  protected:
    TempDir dir{"vantrel-layout"};
};

}  // namespace

TEST_F(LayoutTest, InstalledLayout) {
    const std::string base = dir.path() + "/var/vesk/";
    fs::create_directories(base + "apps/vantrel/bin");
    Factory::useLayoutRoots(base + "apps/vantrel/bin", base);

    EXPECT_TRUE(Factory::isInstalledLayout());
    EXPECT_EQ(Factory::baseDirectory(), base);
    EXPECT_EQ(Factory::baseDirectoryForSettings(), base + "settings/vantrel/Settings/");
    EXPECT_EQ(Factory::baseDirectoryForServiceLogs(), base + "logs/vantrel/ServiceLogs/");
    EXPECT_EQ(Factory::baseDirectoryForUI(), base + "apps/vantrel/helper/UI/");
    EXPECT_EQ(Factory::baseDirectoryForFileImport(), base + "apps/vantrel/helper/FileImport/");
    EXPECT_EQ(Factory::baseDirectoryForMeasuringLogs(), base + "logs/vantrel/MeasuringLogs/");
    EXPECT_EQ(Factory::getTemplateFolderPath(), base + "apps/vantrel/templates");
    EXPECT_EQ(modeOf(base), DIRECTORY_MODE);
}

TEST_F(LayoutTest, DevelopmentLayoutCreatesDevFilesTwoLevelsUp) {
    const std::string project = dir.path() + "/project";
    Factory::useLayoutRoots(project + "/build/bin", dir.path() + "/var/vesk/");

    EXPECT_FALSE(Factory::isInstalledLayout());
    EXPECT_EQ(Factory::baseDirectory(), project + "/devFiles/");
    EXPECT_TRUE(fs::is_directory(project + "/devFiles"));
    EXPECT_EQ(Factory::getHelperFolderPath(), project + "/build/helper");
    EXPECT_EQ(Factory::getTemplateFolderPath(), project + "/build/templates");

    const std::string logs = Factory::baseDirectoryForServiceLogs();
    EXPECT_EQ(logs, project + "/devFiles/logs/vantrel/ServiceLogs/");
    // Every directory created on the way gets the mode of the base itself.
    for (const std::string& d : {project + "/devFiles", project + "/devFiles/logs",
                                 project + "/devFiles/logs/vantrel", logs}) {
        EXPECT_EQ(modeOf(d), DIRECTORY_MODE) << d;
    }
}

TEST_F(LayoutTest, InstanceSuffixMovesAppDirectoriesButNotTheBase) {
    Factory::useLayoutRoots(dir.path() + "/p/build/bin", dir.path() + "/var/vesk/");
    Factory::setAppSuffix("-2");
    EXPECT_EQ(Factory::getApplicationName(), "vantrel-2");
    EXPECT_EQ(Factory::baseDirectoryForSettings(),
              dir.path() + "/p/devFiles/settings/vantrel-2/Settings/");
    EXPECT_EQ(Factory::baseDirectoryForApps(), dir.path() + "/p/devFiles/apps/vantrel-2/");
    EXPECT_EQ(Factory::baseDirectory(), dir.path() + "/p/devFiles/");
    // The instance's own service-log folder (its PID file) beside the one all share.
    EXPECT_EQ(Factory::baseDirectoryForServiceLogs(),
              dir.path() + "/p/devFiles/logs/vantrel-2/ServiceLogs/");
    EXPECT_EQ(Factory::sharedServiceLogDirectory(),
              dir.path() + "/p/devFiles/logs/vantrel/ServiceLogs/");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/p/devFiles/logs/vantrel/ServiceLogs"));
}

// The certificate store lies below the instance's name, each folder with the layout's mode.
TEST_F(LayoutTest, PkiFoldersBelowTheInstanceName) {
    Factory::useLayoutRoots(dir.path() + "/p/build/bin", dir.path() + "/var/vesk/");
    Factory::setAppSuffix("-2");
    const std::string root = Factory::baseDirectoryForPki();
    EXPECT_EQ(root, dir.path() + "/p/devFiles/pki/vantrel-2/");
    for (const char* folder : {"", "own", "own/certs", "own/private", "trusted", "trusted/certs",
                               "issuers/certs", "rejected/certs"}) {
        EXPECT_TRUE(fs::is_directory(root + folder)) << folder;
        EXPECT_EQ(modeOf(root + folder), DIRECTORY_MODE) << folder;
    }
}

TEST_F(LayoutTest, EnsureParentDirectoryOfAFilePath) {
    const std::string file = dir.path() + "/a/b/file.txt";
    EXPECT_TRUE(Factory::ensureParentDirectoryExists(file));
    EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(Factory::ensureParentDirectoryExists(file));  // existing: true again
}

TEST_F(LayoutTest, CopyDirectoryKeepsExistingFilesAndCopiesTheRest) {
    const std::string source = dir.path() + "/src";
    const std::string target = dir.path() + "/dst";
    writeFile(source + "/same.txt", "new");
    writeFile(source + "/other.txt", "other");
    writeFile(source + "/sub/deep.txt", "deep");
    writeFile(target + "/same.txt", "old");

    EXPECT_TRUE(Factory::copyContentOfDirectory(source, target));
    EXPECT_EQ(readFile(target + "/same.txt"), "old");
    EXPECT_EQ(readFile(target + "/other.txt"), "other");
    EXPECT_EQ(readFile(target + "/sub/deep.txt"), "deep");
    EXPECT_NE(readFile(LoggerUtils::getInstance()->filePath()).find("error coping file  "),
              std::string::npos);

    EXPECT_FALSE(Factory::copyContentOfDirectory(dir.path() + "/missing", target));
}

// Copying a tree never follows a link: one in the source (to a file or a folder) is skipped with
// a warning, one at the destination is replaced by what the source holds, and a destination that
// is itself a link becomes a folder of its own. Nothing outside the two trees is read or written.
TEST_F(LayoutTest, CopyDirectoryFollowsNoSymbolicLink) {
    TempDir outside{"vantrel-outside"};
    writeFile(outside.path() + "/secret.txt", "secret");
    writeFile(outside.path() + "/folder/inner.txt", "inner");
    const std::string source = dir.path() + "/src";
    const std::string target = dir.path() + "/dst";
    writeFile(source + "/plain.txt", "plain");
    writeFile(source + "/sub/deep.txt", "deep");
    fs::create_symlink(outside.path() + "/secret.txt", source + "/file-link.txt");
    fs::create_symlink(outside.path() + "/folder", source + "/folder-link");
    fs::create_directories(target);
    fs::create_symlink(outside.path() + "/secret.txt", target + "/plain.txt");
    fs::create_symlink(outside.path() + "/folder", target + "/sub");
    fs::create_symlink(outside.path() + "/folder", dir.path() + "/dst-link");

    EXPECT_TRUE(Factory::copyContentOfDirectory(source, target));
    EXPECT_TRUE(Factory::copyContentOfDirectory(source, dir.path() + "/dst-link"));

    for (const std::string& copy : {target, dir.path() + "/dst-link"}) {
        SCOPED_TRACE(copy);
        EXPECT_FALSE(fs::is_symlink(copy));
        EXPECT_FALSE(fs::is_symlink(copy + "/plain.txt"));
        EXPECT_FALSE(fs::is_symlink(copy + "/sub"));
        EXPECT_EQ(readFile(copy + "/plain.txt"), "plain");
        EXPECT_EQ(readFile(copy + "/sub/deep.txt"), "deep");
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/file-link.txt")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/folder-link")));
    }
    EXPECT_EQ(readFile(outside.path() + "/secret.txt"), "secret");
    std::vector<std::string> outsideFolder;
    for (fs::directory_iterator it(outside.path() + "/folder"), end; it != end; ++it) {
        outsideFolder.push_back(it->path().filename().string());
    }
    EXPECT_EQ(outsideFolder, std::vector<std::string>{"inner.txt"});
    const std::string log = readFile(LoggerUtils::getInstance()->filePath());
    EXPECT_NE(log.find(source + "/file-link.txt"), std::string::npos);
    EXPECT_NE(log.find(source + "/folder-link"), std::string::npos);
}

TEST_F(LayoutTest, CleanDirContentKeepsTheDirectory) {
    writeFile(dir.path() + "/d/x.txt", "x");
    writeFile(dir.path() + "/d/sub/y.txt", "y");
    Factory::cleanDirContent(dir.path() + "/d");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/d"));
    EXPECT_TRUE(fs::is_empty(dir.path() + "/d"));
}

TEST_F(LayoutTest, FileNamesInDirectory) {
    writeFile(dir.path() + "/d/a.csv", "");
    writeFile(dir.path() + "/d/b.csv", "");
    fs::create_directories(dir.path() + "/d/sub");
    auto names = Factory::getFilenamesInDirectory(dir.path() + "/d");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.csv", "b.csv"}));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(Factory::getFilenamesInDirectory(dir.path() + "/missing").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Invalid directory path: " + dir.path() + "/missing\n");
}

TEST_F(LayoutTest, CopyFileAndPermissionModes) {
    const std::string source = dir.path() + "/s.bin";
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i % 251);
    }
    writeFile(source, content);
    Factory::copyFile(source, dir.path() + "/t.bin");
    EXPECT_EQ(readFile(dir.path() + "/t.bin"), content);

    Factory::copyFile(dir.path() + "/missing", dir.path() + "/empty.bin");
    EXPECT_EQ(readFile(dir.path() + "/empty.bin"), "");

    fs::permissions(source, fs::all_all);
    Factory::setFilePermissions(source);
    EXPECT_EQ(modeOf(source), FILE_MODE);
}

// A link planted where the service writes or changes a mode is never followed: the file it
// points to keeps its content and its mode.
TEST_F(LayoutTest, WritesAndModeChangesDoNotFollowSymbolicLinks) {
    const std::string victim = dir.path() + "/victim";
    writeFile(victim, "precious");
    fs::permissions(victim, fs::owner_read | fs::owner_write | fs::others_read);
    const fs::perms victimMode = modeOf(victim);
    const std::string link = dir.path() + "/planted";
    fs::create_symlink(victim, link);
    writeFile(dir.path() + "/source", "new content");

    Factory::copyFile(dir.path() + "/source", link);
    EXPECT_THROW(Factory::setFilePermissions(link), fs::filesystem_error);

    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(modeOf(victim), victimMode);
}

TEST_F(LayoutTest, CleaningAPathThatIsNoDirectoryRemovesNothing) {
    const std::string file = dir.path() + "/plain";
    writeFile(file, "x");
    EXPECT_NO_THROW(Factory::cleanDirContent(file));
    EXPECT_EQ(readFile(file), "x");
}

// Messages of the layout code made before the service log exists are not lost: they reach the
// reporter once it is set, in order.
TEST_F(LayoutTest, MessagesBeforeTheReporterIsSetAreHandedOver) {
    Factory::setReporter(nullptr);
    Factory::cleanDirContent(dir.path() + "/missing");
    std::vector<std::pair<spdlog::level::level_enum, std::string>> seen;
    Factory::setReporter([&seen](spdlog::level::level_enum level, const std::string& text) {
        seen.emplace_back(level, text);
    });
    Factory::cleanDirContent(dir.path() + "/missing too");
    const auto service = LoggerUtils::getInstance()->logger();
    Factory::setReporter([service](spdlog::level::level_enum level, const std::string& text) {
        service->log(level, text);
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, spdlog::level::warn);
    EXPECT_EQ(seen[0].second, "directory you are trying to delete is not exist!!");
}
