// The real binary in a throwaway development tree: start-up files, signals, exit status.
#include <gtest/gtest.h>

#include <json/json.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/SettingsBuilder.h"
#include "support/VantrelProcess.h"

namespace fs = boost::filesystem;
using testsupport::readFile;
using testsupport::SettingsBuilder;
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
    EXPECT_EQ(vantrel.logText().find("Cannot find version.json"), std::string::npos);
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

// Two instances of one tree side by side: each keeps its own PID file, description file and
// helper copy, a stop removes only its own PID file, and in the one service log they share
// the logger name tells their lines apart.
TEST(ProcessLifecycle, TwoInstancesSideBySideKeepTheirFilesApart) {
    VantrelProcess base;
    SettingsBuilder settings(base);
    for (const char* app : {"vantrel", "vantrel-2"}) {
        settings.api(testsupport::freeLoopbackPort()).write(base, app);
    }
    const std::string settingsDir = base.devFiles() + "settings/";
    const std::string basePid = base.serviceLogDir() + "currentPID.pid";
    const std::string secondPid = base.devFiles() + "logs/vantrel-2/ServiceLogs/currentPID.pid";
    const std::string baseDescription = settingsDir + "vantrel/Settings/description.json";
    const std::string baseHelperFile = base.devFiles() + "apps/vantrel/helper/FileImport/kept.txt";

    base.start();
    ASSERT_TRUE(base.waitForLog(std::string("] [vantrel] [info] ") + RUNNING)) << base.logText();
    // What the running base instance holds now: a description set by its user, a file in its
    // helper folder.
    const std::string description = R"({"set": "while the base instance runs"})";
    writeFile(baseDescription, description);
    writeFile(baseHelperFile, "kept");

    testsupport::Process second;
    second.start({base.root() + "/build/bin/vantrel", "2"}, base.root() + "/stdout-2.txt",
                 base.root() + "/stderr-2.txt", base.root());
    ASSERT_TRUE(base.waitForLog(std::string("] [vantrel-2] [info] ") + RUNNING)) << base.logText();

    EXPECT_EQ(readFile(basePid), std::to_string(base.pid()) + "\n");
    EXPECT_EQ(readFile(secondPid), std::to_string(second.pid()) + "\n");
    EXPECT_EQ(readFile(baseDescription), description);
    EXPECT_EQ(readFile(settingsDir + "vantrel-2/Settings/description.json"),
              readFile(base.templatesDir() + "description_template.json"));
    EXPECT_EQ(readFile(baseHelperFile), "kept");
    EXPECT_TRUE(fs::is_directory(base.devFiles() + "apps/vantrel-2/helper/UI"));

    const std::string log = base.logText();
    for (const char* line : {"] [vantrel] [info] Application has been started..",
                             "] [vantrel-2] [info] Application has been started..",
                             "] [vantrel-2] [info] Have set app suffix to -2"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("] [vantrel] [info] Have set app suffix"), std::string::npos);
    EXPECT_NE(readFile(base.root() + "/stdout-2.txt").find("\nm_argv[1]: 2"), std::string::npos);

    // The base instance stops first: the other's PID file stays.
    base.signal(SIGTERM);
    EXPECT_EQ(base.waitForExit(), 0);
    EXPECT_FALSE(fs::exists(basePid));
    EXPECT_EQ(readFile(secondPid), std::to_string(second.pid()) + "\n");
    EXPECT_TRUE(second.running());

    second.signal(SIGTERM);
    EXPECT_EQ(second.waitForExit(std::chrono::seconds(20)), 0);
    EXPECT_FALSE(fs::exists(secondPid));
    EXPECT_NE(base.logText().find("] [vantrel-2] [info] PID File successfully deleted"),
              std::string::npos);
}

TEST(ProcessLifecycle, CommandLineIsAnsweredWithoutTouchingTheLayout) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* onStdout;
        const char* onStderr;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: ", ""},
        {{"--version"}, 0, "vantrel-", ""},
        {{"--bogus"}, 2, "", "unknown option '--bogus'"},
        {{"../elsewhere"}, 2, "", "invalid instance name '../elsewhere'"},
        {{"a/b"}, 2, "", "Usage: "},
        {{"foo", "bar"}, 2, "", "unexpected argument 'bar'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        VantrelProcess vantrel;
        vantrel.start(c.args);
        EXPECT_EQ(vantrel.waitForExit(), c.status);
        EXPECT_NE(vantrel.standardOutput().find(c.onStdout), std::string::npos)
            << vantrel.standardOutput();
        EXPECT_NE(vantrel.standardError().find(c.onStderr), std::string::npos)
            << vantrel.standardError();
        EXPECT_FALSE(fs::exists(vantrel.devFiles()));
        EXPECT_FALSE(fs::exists(vantrel.root() + "/elsewhere"));
    }
}

// An instance has settings of its own, made from the template at its first start, and its own
// helper copy; the validation runs on the file that was read.
TEST(ProcessLifecycle, AnInstanceStartsFromTheTemplateOnItsFirstStart) {
    VantrelProcess vantrel;
    vantrel.start({"line2"});
    ASSERT_TRUE(vantrel.waitForLog(RUNNING)) << vantrel.logText();
    EXPECT_EQ(readFile(vantrel.settingsFile("vantrel-line2")),
              readFile(vantrel.templatesDir() + "settings_template.json"));
    EXPECT_TRUE(fs::is_directory(vantrel.devFiles() + "apps/vantrel-line2/helper/UI"));
    const std::string log = vantrel.logText();
    EXPECT_EQ(log.find("Error reading from"), std::string::npos);
    EXPECT_NE(log.find("settings.json validation has been successfully completed."),
              std::string::npos);
    EXPECT_EQ(log.find("Cannot find version.json"), std::string::npos);
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

TEST(ProcessLifecycle, AFileSystemErrorAtStartEndsWithStatusOneAndACriticalLine) {
    VantrelProcess vantrel;
    fs::create_directories(vantrel.devFiles());
    writeFile(vantrel.devFiles() + "settings", "a plain file where a directory belongs");
    vantrel.start();
    EXPECT_EQ(vantrel.waitForExit(), 1);
    EXPECT_NE(vantrel.logText().find("[critical] The service stops after an unexpected error"),
              std::string::npos)
        << vantrel.logText();
    EXPECT_FALSE(fs::exists(vantrel.serviceLogDir() + "currentPID.pid"));
}

// From the first line of main on, a stop is an orderly stop, however early it comes.
TEST(ProcessLifecycle, SigtermRightAfterTheStartIsAnOrderlyStop) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        VantrelProcess vantrel;
        vantrel.start();
        // The service log exists once main has blocked the stop signals and built the log,
        // while the settings are still being read and no handler is installed yet.
        ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(vantrel.serviceLog()); },
                                           std::chrono::seconds(20)));
        // To the main thread itself: a runtime's helper thread (ThreadSanitizer runs one from
        // before main) would otherwise be handed a signal that main still blocks.
        ASSERT_EQ(::syscall(SYS_tgkill, vantrel.pid(), vantrel.pid(), SIGTERM), 0);
        EXPECT_EQ(vantrel.waitForExit(std::chrono::seconds(30)), 0) << vantrel.logText();
    }
}

// A source-list member that is a number is read as its text, as for every other text member.
TEST(ProcessLifecycle, ANumberAsSourceNameIsReadAsText) {
    VantrelProcess vantrel;
    Json::Value source;
    source["name"] = 5;
    source["sourceType"] = "FILEIMPORT";
    SettingsBuilder(vantrel).source(source).api(testsupport::freeLoopbackPort()).write(vantrel);
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog(RUNNING)) << vantrel.logText();
    EXPECT_NE(vantrel.logText().find("Number of sources for the vantrel is : 1."),
              std::string::npos);
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

// Killed at any moment of the start, the service leaves a settings file and a backup that are
// whole documents, and the next start removes any unfinished temporary file.
TEST(ProcessLifecycle, KillDuringStartLeavesWholeSettingsFiles) {
    VantrelProcess vantrel;
    SettingsBuilder settings(vantrel);
    settings.api(testsupport::freeLoopbackPort());
    // Without these keys every start writes the file (and its backup) several times.
    settings.tree()["processing"]["sinks"].removeMember("mqttWriter");
    settings.tree()["padding"] = std::string(5 * 1024 * 1024, 'p');
    settings.write(vantrel);

    const auto parses = [](const std::string& path) {
        Json::Value tree;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(readFile(path));
        return Json::parseFromStream(builder, in, &tree, &errors) && tree.isObject();
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        vantrel.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 35 * round));
        vantrel.signal(SIGKILL);
        vantrel.waitForExit();
        EXPECT_TRUE(parses(vantrel.settingsFile()));
        const std::string backup =
            fs::path(vantrel.settingsFile()).parent_path().string() + "/settings_backup.json";
        if (fs::exists(backup)) {
            EXPECT_TRUE(parses(backup));
        }
    }
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog(RUNNING, std::chrono::seconds(60))) << vantrel.logText();
    EXPECT_FALSE(fs::exists(vantrel.settingsFile() + ".tmp"));
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

// The normal case of an installed base directory owned by root with the service running as a
// service user: the mode of the base cannot be set. That is logged, and the service runs.
TEST(ProcessLifecycle, RunsAsAnUnprivilegedUserBelowABaseItDoesNotOwn) {
    ASSERT_EQ(::geteuid(), 0u)
        << "the suite must run as root: this test starts the service as user nobody";
    VantrelProcess vantrel;
    fs::permissions(vantrel.root(), fs::owner_all | fs::group_read | fs::group_exe |
                                        fs::others_read | fs::others_exe);
    for (const char* dir : {"/build", "/build/bin", "/build/templates", "/build/helper",
                            "/build/helper/UI", "/build/helper/FileImport"}) {
        fs::permissions(vantrel.root() + dir, fs::owner_all | fs::group_read | fs::group_exe |
                                                  fs::others_read | fs::others_exe);
    }
    fs::permissions(vantrel.root() + "/build/bin/vantrel", fs::owner_all | fs::group_read |
                                                               fs::group_exe | fs::others_read |
                                                               fs::others_exe);
    fs::create_directories(vantrel.devFiles());
    fs::permissions(vantrel.devFiles(), fs::all_all);
    SettingsBuilder(vantrel)
        .api(testsupport::freeLoopbackPort())
        .writeTo(vantrel.templatesDir() + "settings_template.json");

    vantrel.startThrough({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    ASSERT_TRUE(vantrel.waitForLog(RUNNING)) << vantrel.standardError();
    const std::string log = vantrel.logText();
    EXPECT_NE(log.find("[critical] FileAndDirectoryNameFactory::baseDirectory() : Could not set "
                       "permissions for path"),
              std::string::npos)
        << log;
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0) << vantrel.standardError();
}

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

// NTP stepping the clock of a device that booted with a wrong time back by an hour stretches
// no sleep: the supervision loop keeps its five-second turn and a stop is still prompt.
TEST(ProcessLifecycle, ABackwardClockStepStretchesNoSleep) {
    VantrelProcess vantrel;
    Json::Value source;
    // A source of a type the service does not know is never built: the supervision loop tries
    // again at every turn.
    source["name"] = "machine";
    source["sourceType"] = "UNKNOWN";
    source["address"] = "nowhere";
    SettingsBuilder(vantrel).source(source).api(testsupport::freeLoopbackPort()).write(vantrel);
    const std::string shiftFile = vantrel.root() + "/clock-shift";
    writeFile(shiftFile, "0");

    vantrel.startThrough({"env", std::string("LD_PRELOAD=") + VANTREL_CLOCK_SHIFT_LIBRARY,
                          "VANTREL_TEST_CLOCK_SHIFT_FILE=" + shiftFile,
                          "ASAN_OPTIONS=verify_asan_link_order=0"});
    const std::string attempt = "Attempting reconnection for source index : 0";
    ASSERT_TRUE(vantrel.waitForLog(attempt, std::chrono::seconds(30))) << vantrel.logText();

    writeFile(shiftFile, "3600");
    const size_t before = occurrences(vantrel.logText(), attempt);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return occurrences(vantrel.logText(), attempt) >= before + 2; },
        std::chrono::seconds(40)))
        << vantrel.logText();

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(std::chrono::seconds(20)), 0) << vantrel.logText();
}
