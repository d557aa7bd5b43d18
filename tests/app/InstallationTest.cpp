// `cmake --install` of this build tree into a staging root (DESTDIR): the files of the
// installed layout, the systemd units and their user, and the installed binary resolving the
// /var/vesk paths. The binary runs in a private mount namespace in which the staging root's
// var is /var, so it sees itself at /var/vesk/apps/vantrel/bin/vantrel exactly as installed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "support/Process.h"
#include "support/SettingsBuilder.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::readFile;
using testsupport::SettingsBuilder;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

constexpr const char* APP_DIR = "/var/vesk/apps/vantrel";

struct Outcome {
    std::optional<int> status;
    std::string output;  // standard output and error
};

Outcome run(const std::vector<std::string>& argv, const std::string& dir) {
    Process process;
    process.start(argv, dir + "/run.out", dir + "/run.err");
    Outcome outcome;
    outcome.status = process.waitForExit(120s);
    outcome.output = readFile(dir + "/run.out") + readFile(dir + "/run.err");
    return outcome;
}

// The first directory of PATH that holds the program; empty when none does.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
    return "";
}

// The command line that runs `command` with the staging root's var mounted over /var, in a
// mount namespace of its own (with a user namespace as well when not run by root).
std::vector<std::string> withStagedVar(const std::string& stage,
                                       const std::vector<std::string>& command) {
    std::vector<std::string> argv{"unshare", "--mount"};
    if (::geteuid() != 0) argv.push_back("--map-root-user");
    argv.insert(argv.end(),
                {"sh", "-c", "mount --bind \"$0\" /var && exec \"$@\"", stage + "/var"});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// "Key=value" lines of a unit file, in order.
std::vector<std::string> settingsOf(const std::string& unit) {
    std::vector<std::string> lines;
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#' && line[0] != '[') lines.push_back(line);
    }
    return lines;
}

class Installation : public testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(install()); }

    // Installs with a prefix of its own: the layout must not follow it.
    void install() {
        const Outcome outcome = run({"env", "DESTDIR=" + stage.path(), VANTREL_CMAKE_COMMAND,
                                     "--install", VANTREL_BUILD_DIR, "--prefix", "/opt/elsewhere"},
                                    work.path());
        ASSERT_EQ(outcome.status, 0) << outcome.output;
    }

    std::string staged(const std::string& path) const { return stage.path() + path; }

    TempDir stage{"vantrel-stage"};
    TempDir work{"vantrel-install"};
};

}  // namespace

TEST_F(Installation, PlacesTheLayoutBelowVarVeskWhateverThePrefix) {
    const std::string app = staged(APP_DIR);
    EXPECT_EQ(::access((app + "/bin/vantrel").c_str(), X_OK), 0);
    EXPECT_EQ(readFile(app + "/bin/vantrel"), readFile(VANTREL_BINARY));
    for (const char* name : {"settings_template.json", "description_template.json"}) {
        EXPECT_EQ(readFile(app + "/templates/" + name),
                  readFile(std::string(VANTREL_SOURCE_DIR) + "/templates/" + name))
            << name;
    }
    EXPECT_TRUE(fs::is_directory(app + "/helper/FileImport"));
    // The version file where the API serves it and where the service reads it.
    const std::string version = readFile(app + "/version.json");
    EXPECT_NE(version.find("\"Full_Repo_tag\""), std::string::npos) << version;
    EXPECT_EQ(readFile(app + "/helper/version.json"), version);
    for (const char* file :
         {"/usr/lib/systemd/system/vantrel.service", "/usr/lib/systemd/system/vantrel@.service",
          "/usr/lib/sysusers.d/vantrel.conf", "/usr/lib/tmpfiles.d/vantrel.conf"}) {
        EXPECT_TRUE(fs::is_regular_file(staged(file))) << file;
    }
    // Nothing went below the prefix or anywhere else.
    for (fs::recursive_directory_iterator it(stage.path()), end; it != end; ++it) {
        if (!fs::is_regular_file(it->path())) continue;
        const std::string path = it->path().string().substr(stage.path().size());
        EXPECT_TRUE(path.rfind(std::string(APP_DIR) + "/", 0) == 0 ||
                    path.rfind("/usr/lib/", 0) == 0)
            << path;
    }

    // What the units must say; both run the installed binary, the template with its instance.
    const std::vector<std::string> required{"User=vesk",
                                            "Group=vesk",
                                            "Restart=on-failure",
                                            "ProtectSystem=strict",
                                            "ReadWritePaths=/var/vesk",
                                            "NoNewPrivileges=yes",
                                            "PrivateTmp=yes"};
    for (const auto& [unit, exec] :
         {std::pair{"vantrel.service", "ExecStart=/var/vesk/apps/vantrel/bin/vantrel"},
          std::pair{"vantrel@.service", "ExecStart=/var/vesk/apps/vantrel/bin/vantrel %i"}}) {
        const auto lines = settingsOf(readFile(staged("/usr/lib/systemd/system/") + unit));
        for (const std::string& line : required) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
                << unit << " lacks " << line;
        }
        EXPECT_NE(std::find(lines.begin(), lines.end(), exec), lines.end()) << unit;
    }
}

// Started from the installed place, the binary takes /var/vesk as its base: the service log,
// the PID file, the settings and apps folders of its instance, and the helper folder the API
// serves the version from. Nothing goes into a development tree beside it.
TEST_F(Installation, TheInstalledBinaryResolvesTheVarVeskLayout) {
    const bool realBaseExisted = fs::exists("/var/vesk");
    struct Case {
        std::vector<std::string> args;
        std::string app;
    };
    for (const Case& c : {Case{{}, "vantrel"}, Case{{"2"}, "vantrel-2"}}) {
        SCOPED_TRACE(c.app);
        const int port = testsupport::freeLoopbackPort();
        SettingsBuilder settings(staged(APP_DIR) + "/templates/settings_template.json");
        settings.api(port).noSources();
        for (const std::string& app : {std::string("vantrel"), c.app}) {
            settings.writeTo(staged("/var/vesk/settings/") + app + "/Settings/settings.json");
        }

        std::vector<std::string> command{std::string(APP_DIR) + "/bin/vantrel"};
        command.insert(command.end(), c.args.begin(), c.args.end());
        Process vantrel;
        vantrel.start(withStagedVar(stage.path(), command), work.path() + "/vantrel.out",
                      work.path() + "/vantrel.err");
        // One service log for all instances; the PID file in the instance's own folder.
        const std::string logs = staged("/var/vesk/logs/vantrel/ServiceLogs/");
        const std::string pidFile =
            staged("/var/vesk/logs/") + c.app + "/ServiceLogs/currentPID.pid";
        const bool up = waitUntil(
            [&] {
                httplib::Client client("127.0.0.1", port);
                const auto result = client.Get("/api/getDocsLink");
                return result && result->status == 200;
            },
            60s);
        ASSERT_TRUE(up) << "the installed binary never answered on port " << port << "\n"
                        << readFile(work.path() + "/vantrel.err")
                        << readFile(logs + "ServiceLog.txt");

        EXPECT_NE(readFile(logs + "ServiceLog.txt").find("Application has been started.."),
                  std::string::npos);
        EXPECT_EQ(readFile(pidFile).find(std::to_string(vantrel.pid())), 0u) << readFile(pidFile);
        EXPECT_TRUE(fs::is_directory(staged("/var/vesk/settings/") + c.app + "/Settings"));
        EXPECT_TRUE(fs::is_directory(staged("/var/vesk/apps/") + c.app));
        // Every instance serves the installed version information: a further instance takes
        // its own copy of the installed helper folder.
        {
            httplib::Client client("127.0.0.1", port);
            const auto version = client.Get("/api/version");
            ASSERT_TRUE(version);
            EXPECT_EQ(version->body, readFile(staged(APP_DIR) + "/helper/version.json"));
        }

        vantrel.signal(SIGTERM);
        EXPECT_EQ(vantrel.waitForExit(60s), 0) << readFile(logs + "ServiceLog.txt");
        EXPECT_FALSE(fs::exists(pidFile));
    }
    // The development layout would have put devFiles two levels above bin.
    EXPECT_FALSE(fs::exists(staged("/var/vesk/apps/devFiles")));
    EXPECT_FALSE(fs::exists(staged(APP_DIR) + "/devFiles"));
    EXPECT_EQ(fs::exists("/var/vesk"), realBaseExisted) << "the test touched the real /var/vesk";
}

// systemd's own checks of the installed units, user and directories (scripts/install-deps.sh
// installs systemd's tools).
TEST_F(Installation, SystemdAcceptsTheUnitsTheUserAndTheDirectories) {
    const std::string analyze = findProgram("systemd-analyze");
    ASSERT_FALSE(analyze.empty())
        << "systemd-analyze is not installed (run scripts/install-deps.sh): the units cannot be "
           "verified";
    // The template unit is verified as an instance of it. The binary named in ExecStart must
    // exist, so systemd-analyze runs with the staged /var as well.
    const std::string units = work.path() + "/units/";
    fs::create_directories(units);
    fs::copy_file(staged("/usr/lib/systemd/system/vantrel.service"), units + "vantrel.service");
    fs::copy_file(staged("/usr/lib/systemd/system/vantrel@.service"), units + "vantrel@2.service");
    const Outcome verified = run(
        withStagedVar(stage.path(),
                      {analyze, "verify", units + "vantrel.service", units + "vantrel@2.service"}),
        work.path());
    EXPECT_EQ(verified.status, 0) << verified.output;
    // systemd-analyze reports settings it ignores but still ends with 0.
    EXPECT_EQ(verified.output, "") << verified.output;

    // The user and the directories, created in a root of their own.
    const std::string root = work.path() + "/root";
    fs::create_directories(root + "/etc");
    const Outcome users =
        run({"systemd-sysusers", "--root=" + root, staged("/usr/lib/sysusers.d/vantrel.conf")},
            work.path());
    ASSERT_EQ(users.status, 0) << users.output;
    std::string uid;
    std::istringstream passwd(readFile(root + "/etc/passwd"));
    for (std::string line; std::getline(passwd, line);) {
        if (line.rfind("vesk:", 0) != 0) continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 3 && std::getline(fields, field, ':'); ++i) uid = field;
    }
    ASSERT_FALSE(uid.empty()) << readFile(root + "/etc/passwd");
    EXPECT_NE(readFile(root + "/etc/group").find("vesk:"), std::string::npos);

    const Outcome dirs = run({"systemd-tmpfiles", "--root=" + root, "--create",
                              staged("/usr/lib/tmpfiles.d/vantrel.conf")},
                             work.path());
    ASSERT_EQ(dirs.status, 0) << dirs.output;
    struct stat base {};
    ASSERT_EQ(::stat((root + "/var/vesk").c_str(), &base), 0);
    EXPECT_EQ(std::to_string(base.st_uid), uid) << "/var/vesk belongs to the service's user";
    EXPECT_TRUE(fs::is_directory(root + "/var/vesk/apps"));
}
