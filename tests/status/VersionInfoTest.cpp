#include "status/VersionInfo.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <sstream>
#include <string>

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "support/ServiceLogText.h"
#include "support/TempDir.h"

namespace {

namespace pt = boost::property_tree;

using testsupport::serviceLog;

using testsupport::occurrences;

pt::ptree statusOf(VersionInfo& info) {
    std::istringstream in(info.status());
    pt::ptree tree;
    pt::read_json(in, tree);
    return tree;
}

std::string member(const pt::ptree& tree, const std::string& key) {
    return tree.get<std::string>(pt::ptree::path_type(key, '\0'));
}

std::string versionFile(const std::string& commitNumber, bool withBuildDate = true) {
    return std::string(R"({
  "Full_Repo_tag": "vantrel-1.4.2-7-gabc1234",
  "Main_Vantrel_Version": "1",
  "Sub_Vantrel_Version": 4,
  "Detail_Vantrel_Version": "2",
)") + (withBuildDate ? "  \"BUILD_DATE\": \"2024-03-01 12:00\",\n" : "") +
           R"(  "BRANCH_NAME": "main",
  "Git_Commit_Date": "2024-02-29",
  "Git_Commit_id": "abc1234",
  "Git_Commit_Number": )" +
           commitNumber + ",\n  \"Unused\": true\n}\n";
}

// A version reader over a file of its own; the log from its construction on.
class VersionInfoTest : public testing::Test {
  protected:
    std::string readAndLog(const std::string& content) {
        testsupport::writeFile(path, content);
        const size_t logStart = serviceLog().size();
        info.printVersionData();
        return serviceLog().substr(logStart);
    }

    testsupport::TempDir dir{"vantrel-version"};
    std::string path = dir.path() + "/version.json";
    VersionInfo info{path};
};

}  // namespace

TEST_F(VersionInfoTest, CompleteFileIsLoggedAndShown) {
    const std::string log = readAndLog(versionFile("42"));
    const std::string application = FileAndDirectoryNameFactory::getApplicationName();
    const char* const lines[] = {
        "Full_Repo_tag: vantrel-1.4.2-7-gabc1234",
        "Main_Vantrel_Version: 1",
        "Sub_Vantrel_Version: 4",
        "Detail_Vantrel_Version :2",
        "BUILD_DATE: 2024-03-01 12:00",
        "BRANCH_NAME: main",
        "Git_Commit_Date: 2024-02-29",
        "Git_Commit_id: abc1234",
        "Git_Commit_Number: 42",
    };
    EXPECT_EQ(occurrences(log, "[info]"), 10u) << log;
    const size_t project = log.find("Project_Name: " + application);
    ASSERT_NE(project, std::string::npos);
    size_t previous = project;
    for (const char* line : lines) {
        const size_t at = log.find(line);
        EXPECT_GT(at, previous) << line;
        previous = at;
    }

    const pt::ptree status = statusOf(info);
    EXPECT_EQ(member(status, "Project_Name"), application);
    EXPECT_EQ(member(status, "Full_Repo_Tag"), "vantrel-1.4.2-7-gabc1234");
    EXPECT_EQ(member(status, "Main_Version"), "1");
    EXPECT_EQ(member(status, "Sub_Version"), "4");
    EXPECT_EQ(member(status, "Detail_Vantrel_Version "), "2");
    EXPECT_EQ(member(status, "BUILD_DATE"), "2024-03-01 12:00");
    EXPECT_EQ(member(status, "BRANCH_NAME"), "main");
    EXPECT_EQ(member(status, "Git_Commit_Date"), "2024-02-29");
    EXPECT_EQ(member(status, "Git_Commit_Number"), "42");
    EXPECT_EQ(status.size(), 9u);  // the commit id is not shown
    EXPECT_EQ(info.commitIdentifier(), "abc1234");
}

TEST_F(VersionInfoTest, CommitNumberAsNumberOrText) {
    for (const char* number : {"42", "\"42\""}) {
        SCOPED_TRACE(number);
        readAndLog(versionFile(number));
        EXPECT_EQ(member(statusOf(info), "Git_Commit_Number"), "42");
    }
}

TEST_F(VersionInfoTest, MissingMemberStopsAtItsStep) {
    struct Case {
        std::string content;
        const char* stepLine;
    };
    const Case cases[] = {
        {versionFile("42", false), "error while inflating version.json at step5 "},
        // A count that is not an integer is treated as missing.
        {versionFile("\"4x2\""), "error while inflating version.json at step9 "},
        {versionFile("4.5"), "error while inflating version.json at step9 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stepLine);
        VersionInfo fresh(path);
        testsupport::writeFile(path, c.content);
        const size_t logStart = serviceLog().size();
        fresh.printVersionData();
        const std::string log = serviceLog().substr(logStart);
        EXPECT_NE(log.find(c.stepLine), std::string::npos) << log;
        EXPECT_EQ(log.find("[info]"), std::string::npos) << log;

        const pt::ptree status = statusOf(fresh);
        EXPECT_EQ(member(status, "Full_Repo_Tag"), "vantrel-1.4.2-7-gabc1234");
        EXPECT_EQ(member(status, "Detail_Vantrel_Version "), "2");
        EXPECT_EQ(member(status, "Git_Commit_Number"), "0");
    }
    VersionInfo fresh(path);
    testsupport::writeFile(path, versionFile("42", false));
    fresh.printVersionData();
    EXPECT_EQ(member(statusOf(fresh), "BUILD_DATE"), "");
    EXPECT_EQ(member(statusOf(fresh), "BRANCH_NAME"), "");
}

TEST_F(VersionInfoTest, MissingOrInvalidFileLeavesEverythingEmpty) {
    for (const char* content : {static_cast<const char*>(nullptr), "{ not json"}) {
        SCOPED_TRACE(content == nullptr ? "missing" : content);
        std::remove(path.c_str());
        if (content != nullptr) testsupport::writeFile(path, content);
        VersionInfo fresh(path);
        const size_t logStart = serviceLog().size();
        fresh.printVersionData();
        EXPECT_NE(serviceLog().find("Error : Cannot find version.json in " + dir.path() + "/..",
                                    logStart),
                  std::string::npos);

        const pt::ptree status = statusOf(fresh);
        for (const auto& [key, value] : status) {
            EXPECT_EQ(value.data(), key == "Git_Commit_Number" ? "0" : "") << key;
        }
        EXPECT_EQ(status.size(), 9u);
    }
}

TEST(VersionInfoInstanceTest, ReadsVersionJsonOfTheAppsDirectory) {
    const std::string path = FileAndDirectoryNameFactory::baseDirectoryForApps() + "version.json";
    testsupport::writeFile(path, versionFile("7"));
    VersionInfo* info = VersionInfo::getInstance();
    EXPECT_EQ(VersionInfo::getInstance(), info);
    info->printVersionData();
    EXPECT_EQ(info->commitCount(), 7);
    VersionInfo::releasInstance();
    std::remove(path.c_str());
}
