#pragma once

#include <string>

#include "frame/StatusProvider.h"

// The build identification of the installed service, read from "version.json" in the apps
// directory (written at build time) and written to the service log at start.
//
// The file is one JSON object with the members Full_Repo_tag, Main_Vantrel_Version,
// Sub_Vantrel_Version, Detail_Vantrel_Version, BUILD_DATE, BRANCH_NAME, Git_Commit_Date,
// Git_Commit_id and Git_Commit_Number; each may be a JSON string or number, and
// Git_Commit_Number must be an integer. Other members are ignored.
class VersionInfo : public StatusProvider {
  public:
    static constexpr const char* FILE_NAME = "version.json";

    static VersionInfo* getInstance();
    static void releasInstance();

    // A version reader of its own (for tests): reads the given file instead of the one in the
    // apps directory.
    explicit VersionInfo(std::string versionFilePath = "");
    ~VersionInfo() override;
    VersionInfo(const VersionInfo&) = delete;
    VersionInfo& operator=(const VersionInfo&) = delete;

    std::string name() override;
    std::string status() override;

    // Reads the version file and logs its values. A missing or unreadable file, or a missing
    // member, is logged as an error; the members read before it keep their values.
    void printVersionData();

    const std::string& projectName() const { return prjName; }
    const std::string& commitIdentifier() const { return commitId; }
    // 0 until a version file has been read completely.
    int commitCount() const { return commitNumber; }

  private:
    static VersionInfo* VersionInfoInstance;

    const std::string m_versionFilePath;
    std::string prjName;
    std::string fullRepoTag;
    std::string mainVer;
    std::string subVer;
    std::string detailedVer;
    std::string buildDate;
    std::string branchName;
    std::string commitDate;
    std::string commitId;
    int commitNumber = 0;
};
