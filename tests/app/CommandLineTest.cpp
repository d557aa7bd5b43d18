/*
 * Tests the command-line parser through a helper that adds the program name in front, the way argv
 * arrives. A table of argument lists checks the chosen action, the instance name and whether an
 * error text is set. The usage text is then searched for its expected parts. The version line is
 * read once from a temporary version file and once from a missing one.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/TempDir.h"

namespace {

// Takes the words by value so "vantrel" can be inserted as argv[0]; words.data() then gives the
// const char* array that CommandLine::parse reads together with the count.
CommandLine parse(std::vector<const char*> words) {
    words.insert(words.begin(), "vantrel");
    return CommandLine::parse(static_cast<int>(words.size()), words.data());
}

}  // namespace

TEST(CommandLine, ActionsAndInstanceNames) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<const char*> words;
        Action action;
        const char* instance;
    };
    // Instance names made of letters, digits, underscore and hyphen are accepted. A second
    // operand, an unknown option, a path separator, "..", an empty word, a space or non-ASCII
    // bytes each give USAGE_ERROR with an empty instance.
    const Case cases[] = {
        {{}, Action::RUN, ""},
        {{"2"}, Action::RUN, "2"},
        {{"line_2-B"}, Action::RUN, "line_2-B"},
        // One operand at most.
        {{"line2", "extra"}, Action::USAGE_ERROR, ""},
        {{"2", ""}, Action::USAGE_ERROR, ""},
        {{"--help", "extra"}, Action::USAGE_ERROR, ""},
        {{"--help"}, Action::HELP, ""},
        {{"-h"}, Action::HELP, ""},
        {{"--version"}, Action::VERSION, ""},
        {{"--verbose"}, Action::USAGE_ERROR, ""},
        {{"-"}, Action::USAGE_ERROR, ""},
        {{"../etc"}, Action::USAGE_ERROR, ""},
        {{"a/b"}, Action::USAGE_ERROR, ""},
        {{".."}, Action::USAGE_ERROR, ""},
        {{""}, Action::USAGE_ERROR, ""},
        {{"a b"}, Action::USAGE_ERROR, ""},
        {{"caf\xc3\xa9"}, Action::USAGE_ERROR, ""},
    };
    for (const Case& c : cases) {
        // Only the first word labels a failing case, and "(none)" labels the empty list.
        const std::string shown = c.words.empty() ? "(none)" : c.words[0];
        const CommandLine line = parse(c.words);
        EXPECT_EQ(line.action, c.action) << shown;
        EXPECT_EQ(line.instance, c.instance) << shown;
        // An error text is expected exactly when the action is USAGE_ERROR.
        EXPECT_EQ(line.error.empty(), c.action != Action::USAGE_ERROR) << shown;
    }
    EXPECT_NE(parse({"foo", "bar"}).error.find("unexpected argument 'bar'"), std::string::npos);
    EXPECT_EQ(parse({}).appSuffix(), "");
    EXPECT_EQ(parse({"2"}).appSuffix(), "-2");
    // 64 characters pass and 65 fail, which pins the length limit at 64.
    EXPECT_TRUE(CommandLine::isValidInstanceName(std::string(64, 'a')));
    EXPECT_FALSE(CommandLine::isValidInstanceName(std::string(65, 'a')));
}

TEST(CommandLine, UsageNamesTheInstanceArgumentLayoutsAndSettingsFile) {
    const std::string usage = CommandLine::usage("vantrel");
    for (const char* part : {"Usage: vantrel [INSTANCE]", "--help", "--version", "/var/vesk/",
                             "devFiles/", "settings.json"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    }
}

TEST(CommandLine, VersionLineComesFromTheVersionFile) {
    testsupport::TempDir dir("vantrel-version");
    const std::string file = dir.path() + "/version.json";
    testsupport::writeFile(file, R"({"Full_Repo_tag": "vantrel-1.2.3",
        "Git_Commit_id": "0123456789abcdef", "BUILD_DATE": "2026-12-13T10:00:00Z"})");
    // The commit id is expected cut to its first twelve characters: "0123456789abcdef" becomes
    // "0123456789ab".
    EXPECT_EQ(CommandLine::versionLine(file),
              "vantrel-1.2.3 (commit 0123456789ab) built 2026-12-13T10:00:00Z");
    // Without a readable file the compiled-in version.
    EXPECT_EQ(CommandLine::versionLine(dir.path() + "/missing.json").rfind("vantrel-", 0), 0u);
}
