// The real binary in a throwaway development tree: start-up files, signals, exit status.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <fstream>

#include "support/VantrelProcess.h"

namespace fs = boost::filesystem;
using testsupport::readFile;
using testsupport::VantrelProcess;
using testsupport::writeFile;

namespace {

// Past this line the pipelines are built and the shutdown engine serves SIGTERM.
constexpr const char* RUNNING = "Status Providers successfully registered for logger..";

std::string withoutMember(const std::string& json, const std::string& line) {
    std::string text = json;
    const auto at = text.find(line);
    if (at != std::string::npos) {
        text.erase(at, line.size());
    }
    return text;
}

}  // namespace

TEST(ProcessLifecycle, FreshStartCreatesLayoutAndStopsCleanlyOnSigint) {
    VantrelProcess vantrel;
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog(RUNNING)) << vantrel.logText();

    EXPECT_TRUE(fs::exists(vantrel.settingsFile()));
    EXPECT_EQ(readFile(vantrel.settingsFile()),
              readFile(vantrel.templatesDir() + "settings_template.json"));
    EXPECT_NE(vantrel.logText().find("Application has been started.."), std::string::npos);
    EXPECT_NE(vantrel.standardError().find("Application has been started.."), std::string::npos);
    const std::string pidFile = vantrel.serviceLogDir() + "currentPID.pid";
    EXPECT_EQ(readFile(pidFile), std::to_string(vantrel.pid()) + "\n");

    vantrel.signal(SIGINT);
    EXPECT_EQ(vantrel.waitForExit(), 0);
    EXPECT_NE(vantrel.standardOutput().find("Interrupt signal (2) received."), std::string::npos);
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_NE(vantrel.logText().find("PID File successfully deleted"), std::string::npos);
    EXPECT_NE(vantrel.logText().find("Application has been closed."), std::string::npos);
}

TEST(ProcessLifecycle, SigtermIsLoggedAndEndsWithStatusZero) {
    VantrelProcess vantrel;
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog(RUNNING));
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
    EXPECT_NE(vantrel.logText().find("Interrupt signal 15 received"), std::string::npos);
    EXPECT_FALSE(fs::exists(vantrel.serviceLogDir() + "currentPID.pid"));
}

TEST(ProcessLifecycle, SigpipeIsReportedAndTheServiceKeepsRunning) {
    VantrelProcess vantrel;
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog(RUNNING));
    vantrel.signal(SIGPIPE);
    ASSERT_TRUE(vantrel.waitForOutput("Caught SIGPIPE"));
    EXPECT_TRUE(vantrel.running());
    vantrel.signal(SIGINT);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

TEST(ProcessLifecycle, MissingRequiredSettingEndsWithStatusOne) {
    VantrelProcess vantrel;
    const std::string withPort =
        readFile(std::string(VANTREL_SOURCE_DIR) + "/templates/settings_template.json");
    writeFile(vantrel.settingsFile(), withoutMember(withPort, "\"restServicePort\" : 8090,"));
    vantrel.start();
    EXPECT_EQ(vantrel.waitForExit(), 1);
    const std::string log = vantrel.logText();
    EXPECT_NE(log.find(" expert.restFullService.restServicePort is missing in setting file!"),
              std::string::npos);
    EXPECT_NE(
        log.find("settings.json validation has failed! Please check your settings.json file."),
        std::string::npos);
    EXPECT_EQ(log.find("thresholdCPUPercentage is missing"), std::string::npos);
}

TEST(ProcessLifecycle, UnreadableSettingsAndBackupEndWithStatusOne) {
    VantrelProcess vantrel;
    writeFile(vantrel.settingsFile(), "{ not json");
    vantrel.start();
    EXPECT_EQ(vantrel.waitForExit(), 1);
    EXPECT_NE(vantrel.logText().find("Error reading from settings_backup.json"), std::string::npos);
    // The unreadable file is left for the user to repair, not replaced by defaults.
    EXPECT_EQ(readFile(vantrel.settingsFile()), "{ not json");
}

TEST(ProcessLifecycle, InstanceSuffixKeepsLogAndPidUnderTheBaseName) {
    VantrelProcess vantrel;
    const std::string settings =
        readFile(std::string(VANTREL_SOURCE_DIR) + "/templates/settings_template.json");
    writeFile(vantrel.settingsFile("vantrel-2"), settings);
    vantrel.start({"2", "ignored"});
    ASSERT_TRUE(vantrel.waitForLog(RUNNING)) << vantrel.logText();
    const std::string pidFile = vantrel.serviceLogDir() + "currentPID.pid";
    EXPECT_TRUE(fs::exists(pidFile));
    EXPECT_NE(vantrel.logText().find("Have set app suffix to -2"), std::string::npos);
    EXPECT_NE(vantrel.logText().find("] [vantrel] [info] Have set app suffix"), std::string::npos);
    EXPECT_NE(vantrel.standardOutput().find("\nm_argv[1]: 2"), std::string::npos);
    EXPECT_EQ(vantrel.standardOutput().find("ignored"), std::string::npos);

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
    EXPECT_FALSE(fs::exists(pidFile));
}
