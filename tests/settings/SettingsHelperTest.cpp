#include "settings/SettingsHelper.h"

#include <boost/filesystem.hpp>
#include <thread>

#include "settings/SettingsStoreTest.h"

namespace fs = boost::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

fs::perms modeOf(const std::string& path) { return fs::status(path).permissions() & fs::all_all; }

constexpr fs::perms PRIVATE_MODE =
    fs::owner_read | fs::owner_write | fs::group_read | fs::group_write;

}  // namespace

TEST_F(SettingsStoreTest, FirstStartCopiesTheTemplateAndAddsDefaultsOfMissingKeys) {
    writeTemplate("settings_template.json", R"({ "expert": { "x": 1 } })");
    SettingsHelper& settings = loadedStore();
    ASSERT_TRUE(fs::exists(settingsPath()));
    EXPECT_EQ(modeOf(settingsPath()), PRIVATE_MODE);

    EXPECT_EQ(settings.getString("processing.sinks.mqttWriter.mqttTopic", "vantrel"), "vantrel");
    const Json::Value tree = fileTree(settingsPath());
    EXPECT_EQ(tree["processing"]["sinks"]["mqttWriter"]["mqttTopic"].asString(), "vantrel");
    EXPECT_EQ(tree["expert"]["x"].asInt(), 1);
    EXPECT_EQ(failures, 0);
}

TEST_F(SettingsStoreTest, AnExistingSettingsFileIsNotOverwrittenByTheTemplate) {
    writeTemplate("settings_template.json", R"({ "from": "template" })");
    SettingsHelper& settings = storeWith(R"({ "from": "user" })");
    EXPECT_EQ(settings.getString("from", ""), "user");
}

TEST_F(SettingsStoreTest, DescriptionIsReplacedFromItsTemplateAtEveryStart) {
    writeTemplate("description_template.json", R"({"channels":[]})");
    writeFile(descriptionPath(), "changed through the API");
    storeWith("{}");
    EXPECT_EQ(readFile(descriptionPath()), R"({"channels":[]})");
}

TEST_F(SettingsStoreTest, MissingTemplatesAreOnlyNoted) {
    loadedStore();
    EXPECT_FALSE(fs::exists(settingsPath()));
    EXPECT_NE(serviceLog().find("Could not copy settings file template!"), std::string::npos);
    EXPECT_NE(serviceLog().find("Could not copy description file template!"), std::string::npos);
}

TEST_F(SettingsStoreTest, TypedReadsConvertOrFallBackToTheStoredDefault) {
    struct Case {
        const char* member;  // JSON text of expert.restFullService.restServicePort
        int expected;
        const char* storedAfterwards;
    };
    const Case cases[] = {
        {"8091", 8091, "8091"},    {"\"8091\"", 8091, "\"8091\""}, {"\"12abc\"", 12, "\"12abc\""},
        {"\"abc\"", 8090, "8090"}, {"null", 8090, "8090"},         {"[1]", 8090, "8090"},
        {"true", 8090, "8090"},
    };
    for (const Case& c : cases) {
        SettingsHelper& settings =
            storeWith(std::string(R"({ "expert": { "restFullService": { "restServicePort": )") +
                      c.member + R"(, "restServiceIp": "1.2.3.4" } } })");
        EXPECT_EQ(settings.getInt("expert.restFullService.restServicePort", 8090), c.expected)
            << c.member;
        const Json::Value service = fileTree(settingsPath())["expert"]["restFullService"];
        Json::Value expectedMember;
        std::istringstream(c.storedAfterwards) >> expectedMember;
        EXPECT_EQ(service["restServicePort"], expectedMember) << c.member;
        EXPECT_EQ(service["restServiceIp"].asString(), "1.2.3.4") << c.member;
    }
}

TEST_F(SettingsStoreTest, BoolOfTheNumberOneIsFalseAndLeavesTheFileAlone) {
    const std::string original = R"({ "flag": 1 })";
    SettingsHelper& settings = storeWith(original);
    EXPECT_FALSE(settings.getBool("flag", true));
    EXPECT_EQ(readFile(settingsPath()), original);
    EXPECT_FALSE(fs::exists(backupPath()));
}

TEST_F(SettingsStoreTest, DeepDefaultCreatesObjectsAndKeepsOtherMembers) {
    SettingsHelper& settings = storeWith(R"({ "expert": { "a": 1 }, "other": "kept" })");
    EXPECT_EQ(settings.getString("statusMonitor.identifiers.machineId", "testMachine"),
              "testMachine");
    const Json::Value tree = fileTree(settingsPath());
    EXPECT_EQ(tree["statusMonitor"]["identifiers"]["machineId"].asString(), "testMachine");
    EXPECT_EQ(tree["expert"]["a"].asInt(), 1);
    EXPECT_EQ(tree["other"].asString(), "kept");
}

TEST_F(SettingsStoreTest, ReadThroughAScalarReturnsTheDefaultAndKeepsTheFile) {
    const std::string original = R"({ "a": "text" })";
    SettingsHelper& settings = storeWith(original);
    EXPECT_EQ(settings.getInt("a.b", 5), 5);
    EXPECT_EQ(readFile(settingsPath()), original);
}

TEST_F(SettingsStoreTest, EveryWriteKeepsThePreviousVersionAsBackup) {
    SettingsHelper& settings = storeWith(R"({ "v": 0 })");
    settings.setStringChildJsonNode("v", "1");
    EXPECT_EQ(fileTree(backupPath())["v"].asInt(), 0);
    settings.setStringChildJsonNode("v", "2");
    EXPECT_EQ(fileTree(backupPath())["v"].asString(), "1");
    EXPECT_EQ(fileTree(settingsPath())["v"].asString(), "2");
    EXPECT_EQ(modeOf(settingsPath()), PRIVATE_MODE);
    EXPECT_EQ(modeOf(backupPath()), PRIVATE_MODE);
    EXPECT_FALSE(fs::exists(settingsPath() + ".tmp"));
}

TEST_F(SettingsStoreTest, WrittenFileUsesTheStyledFormat) {
    SettingsHelper& settings = storeWith("{}");
    settings.setStringChildJsonNode("a.b", "c");
    EXPECT_EQ(readFile(settingsPath()), "{\n   \"a\" : {\n      \"b\" : \"c\"\n   }\n}\n");
}

TEST_F(SettingsStoreTest, CorruptSettingsFallBackToTheBackupWithoutRepair) {
    writeFile(backupPath(), R"({ "source": "backup" })");
    SettingsHelper& settings = storeWith("{ corrupt");
    EXPECT_EQ(settings.getString("source", ""), "backup");
    EXPECT_EQ(readFile(settingsPath()), "{ corrupt");
    EXPECT_EQ(failures, 0);
    EXPECT_NE(
        serviceLog().find("Reading from settings_backup.json successful. Check settings.json"),
        std::string::npos);
}

TEST_F(SettingsStoreTest, UnreadableSettingsAndBackupFailWithoutWritingDefaults) {
    writeFile(backupPath(), "[1, 2]");  // valid JSON, but not a settings document
    SettingsHelper& settings = storeWith("{ corrupt");
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(settings.getInt("expert.internalTests.thresholdCPUPercentage", 50), 50);
    EXPECT_EQ(readFile(settingsPath()), "{ corrupt");
    EXPECT_EQ(readFile(backupPath()), "[1, 2]");
}

TEST_F(SettingsStoreTest, UnwritableSettingsDirectoryIsAFailure) {
    SettingsHelper& settings = storeWith("{}");
    // A directory in the way of the rename makes the final step of the write fail.
    fs::remove(settingsPath());
    fs::create_directories(settingsPath() + "/blocker");
    settings.setStringChildJsonNode("a", "b");
    EXPECT_EQ(failures, 1);
    EXPECT_NE(serviceLog().find("Write to settings json failed. Shutdown trigered."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(settingsPath() + ".tmp"));
}

TEST_F(SettingsStoreTest, PasswordDefaultsNeverReachTheLog) {
    SettingsHelper& settings = storeWith("{}");
    EXPECT_EQ(settings.getString("statusMonitor.postgres.password", "quillmot"), "quillmot");
    EXPECT_EQ(settings.getString("processing.sinks.mqttWriter.mqttPasswort", "s3cr3t!"), "s3cr3t!");
    EXPECT_EQ(serviceLog().find("quillmot"), std::string::npos);
    EXPECT_EQ(serviceLog().find("s3cr3t!"), std::string::npos);
    EXPECT_NE(serviceLog().find("Could not read key 'statusMonitor.postgres.password'"),
              std::string::npos);
}

TEST_F(SettingsStoreTest, ReplacingTheTreeWritesIt) {
    SettingsHelper& settings = storeWith("{}");
    Json::Value tree;
    tree["whole"]["new"] = true;
    EXPECT_TRUE(settings.setJsonMainTree(tree));
    EXPECT_TRUE(fileTree(settingsPath())["whole"]["new"].asBool());
    EXPECT_TRUE(settings.getJsonTree()["whole"]["new"].asBool());
}

// A root that is not an object would make every later typed read throw.
TEST_F(SettingsStoreTest, ATreeWhoseRootIsNotAnObjectIsRefused) {
    const std::string original =
        R"({ "expert": { "restFullService": { "restServicePort": 8091 } } })";
    const Json::Value roots[] = {Json::Value(Json::arrayValue), Json::Value(42),
                                 Json::Value("text"), Json::Value(true), Json::Value()};
    for (const Json::Value& root : roots) {
        SettingsHelper& settings = storeWith(original);
        const std::string fileBefore = readFile(settingsPath());
        EXPECT_FALSE(settings.setJsonMainTree(root)) << root.toStyledString();
        EXPECT_EQ(readFile(settingsPath()), fileBefore) << root.toStyledString();
        EXPECT_EQ(settings.getInt("expert.restFullService.restServicePort", 8090), 8091)
            << root.toStyledString();
        EXPECT_EQ(failures, 0);
    }
    EXPECT_NE(serviceLog().find("SettingsHelper::setJsonMainTree() : The new settings are not a "
                                "JSON object; the current settings are kept."),
              std::string::npos);
}

TEST_F(SettingsStoreTest, ConcurrentReadsAndWritesLoseNoKey) {
    SettingsHelper& settings = storeWith("{}");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&settings, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string key = "t" + std::to_string(t) + ".k" + std::to_string(i);
                if (i % 2 == 0) {
                    settings.getInt(key, i);
                } else {
                    settings.setStringChildJsonNode(key, std::to_string(i));
                }
                settings.getJsonTree();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const Json::Value tree = fileTree(settingsPath());
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) {
            EXPECT_TRUE(tree["t" + std::to_string(t)].isMember("k" + std::to_string(i)))
                << t << "/" << i;
        }
    }
}

TEST_F(SettingsStoreTest, HelperFolderIsMirroredInTheDevelopmentLayout) {
    writeFile(dir.path() + "/build/helper/UI/index.html", "<html/>");
    writeFile(dir.path() + "/build/helper/FileImport/run.csv", "data");
    writeFile(dir.path() + "/build/helper/version.json", R"({"Full_Repo_tag": "t"})");
    writeFile(dir.path() + "/devFiles/apps/vantrel/helper/stale.txt", "old");
    loadedStore();
    const std::string runtime = dir.path() + "/devFiles/apps/vantrel/helper/";
    EXPECT_EQ(readFile(runtime + "UI/index.html"), "<html/>");
    EXPECT_EQ(readFile(runtime + "version.json"), R"({"Full_Repo_tag": "t"})");
    EXPECT_EQ(readFile(runtime + "FileImport/run.csv"), "data");
    EXPECT_FALSE(fs::exists(runtime + "stale.txt"));
}

// The mirror copies no link of the source tree (not even the helper folder's own parts) and
// writes through no link planted in place of the runtime helper folder.
TEST_F(SettingsStoreTest, HelperMirroringFollowsNoSymbolicLink) {
    testsupport::TempDir outside{"vantrel-outside"};
    writeFile(outside.path() + "/etc/passwd", "secret");
    fs::create_directories(outside.path() + "/planted");
    const std::string helper = dir.path() + "/build/helper/";
    writeFile(helper + "UI/index.html", "<html/>");
    fs::create_symlink(outside.path() + "/etc", helper + "UI/etc");
    fs::create_symlink(outside.path() + "/etc", helper + "FileImport");
    fs::create_symlink(outside.path() + "/etc/passwd", helper + "version.json");
    const std::string runtime = dir.path() + "/devFiles/apps/vantrel/helper";
    fs::create_directories(fs::path(runtime).parent_path());
    fs::create_symlink(outside.path() + "/planted", runtime);

    loadedStore();
    EXPECT_FALSE(fs::is_symlink(runtime));
    EXPECT_EQ(readFile(runtime + "/UI/index.html"), "<html/>");
    for (const char* skipped : {"/UI/etc", "/FileImport", "/version.json"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime + skipped))) << skipped;
    }
    EXPECT_TRUE(fs::is_empty(outside.path() + "/planted"));
    EXPECT_EQ(readFile(outside.path() + "/etc/passwd"), "secret");
    EXPECT_NE(serviceLog().find(helper + "UI/etc"), std::string::npos);
}

TEST_F(SettingsStoreTest, ASyntaxErrorIsLoggedWithLineAndColumn) {
    writeFile(backupPath(), "{}");
    storeWith("{\n   \"a\" : 1\n   \"b\" : 2\n}\n");
    const std::string log = serviceLog();
    EXPECT_NE(log.find("Line 3, Column 4"), std::string::npos) << log;
    EXPECT_NE(log.find("Missing ',' or '}' in object declaration"), std::string::npos);
}

// A failed reload must not leave the previous tree (another instance's, or an older file's)
// to pass for the settings.
TEST_F(SettingsStoreTest, AFailedLoadLeavesNoTreeAndValidationFails) {
    SettingsHelper& settings = storeWith(R"({ "expert": { "x": 1 } })");
    writeFile(settingsPath(), "{ corrupt");
    writeFile(backupPath(), "{ corrupt too");
    EXPECT_FALSE(settings.loadSettingsFileContent());
    EXPECT_TRUE(settings.getJsonTree().isNull());
    EXPECT_FALSE(settings.settingsValidation());
}

TEST_F(SettingsStoreTest, AWriteThatCannotCreateItsFileIsReportedToTheCaller) {
    SettingsHelper& settings = storeWith("{}");
    const std::string settingsDir = fs::path(settingsPath()).parent_path().string();
    fs::remove_all(settingsDir);
    writeFile(settingsDir, "a plain file where the directory was");
    EXPECT_FALSE(settings.setStringChildJsonNode("a", "b"));
    EXPECT_FALSE(settings.writeJsonSettingsFile());
    EXPECT_EQ(failures, 0);
}

// Backup and settings file are both replaced through a temporary file: a link planted under
// either name is replaced, never written through, and a left-over temporary file is removed at
// the next start.
TEST_F(SettingsStoreTest, WritesReplaceLinksAndStaleTemporaryFilesGo) {
    const std::string victim = dir.path() + "/victim";
    writeFile(victim, "precious");
    writeFile(settingsPath() + ".tmp", "half a document");
    writeFile(backupPath() + ".tmp", "half a backup");
    SettingsHelper& settings = storeWith(R"({ "v": 0 })");
    EXPECT_FALSE(fs::exists(settingsPath() + ".tmp"));
    EXPECT_FALSE(fs::exists(backupPath() + ".tmp"));

    fs::create_symlink(victim, backupPath());
    fs::create_symlink(victim, settingsPath() + ".tmp");
    ASSERT_TRUE(settings.setStringChildJsonNode("v", "1"));
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(backupPath()));
    EXPECT_EQ(fileTree(backupPath())["v"].asInt(), 0);
    EXPECT_EQ(fileTree(settingsPath())["v"].asString(), "1");
}

TEST_F(SettingsStoreTest, AnInstanceGetsItsOwnSettingsFromTheTemplate) {
    writeTemplate("settings_template.json", R"({ "from": "template" })");
    writeFile(dir.path() + "/build/helper/UI/index.html", "<html/>");
    SettingsHelper& settings = storeWith(R"({ "from": "base instance" })");
    FileAndDirectoryNameFactory::setAppSuffix("-2");
    settings.useInstanceDirectories();
    const std::string instance = dir.path() + "/devFiles/settings/vantrel-2/Settings/";
    EXPECT_EQ(fileTree(instance + "settings.json")["from"].asString(), "template");
    EXPECT_EQ(readFile(dir.path() + "/devFiles/apps/vantrel-2/helper/UI/index.html"), "<html/>");
    ASSERT_TRUE(settings.loadSettingsFileContent());
    EXPECT_EQ(settings.getString("from", ""), "template");
}
