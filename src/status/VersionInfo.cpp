#include "status/VersionInfo.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>
#include <sstream>
#include <utility>

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"

namespace pt = boost::property_tree;

VersionInfo* VersionInfo::VersionInfoInstance = nullptr;

VersionInfo* VersionInfo::getInstance() {
    if (VersionInfoInstance == nullptr) {
        VersionInfoInstance = new VersionInfo();
    }
    return VersionInfoInstance;
}

void VersionInfo::releasInstance() {
    delete VersionInfoInstance;
    VersionInfoInstance = nullptr;
}

VersionInfo::VersionInfo(std::string versionFilePath)
    : m_versionFilePath(std::move(versionFilePath)) {}

VersionInfo::~VersionInfo() { std::cout << "VersionInfo::~VersionInfo()" << std::endl; }

std::string VersionInfo::name() {
    std::cout << "VersionInfo::name()" << std::endl;
    return "VersionInfo::name";
}

std::string VersionInfo::status() {
    pt::ptree tree;
    tree.put("Project_Name", prjName);
    tree.put("Full_Repo_Tag", fullRepoTag);
    tree.put("Main_Version", mainVer);
    tree.put("Sub_Version", subVer);
    tree.put("Detail_Vantrel_Version ", detailedVer);
    tree.put("BUILD_DATE", buildDate);
    tree.put("BRANCH_NAME", branchName);
    tree.put("Git_Commit_Date", commitDate);
    tree.put("Git_Commit_Number", commitNumber);
    std::ostringstream out;
    pt::write_json(out, tree, true);
    return out.str();
}

void VersionInfo::printVersionData() {
    // The helper files carry the build's version information; an installation may keep it in
    // the apps directory instead.
    std::string directory =
        m_versionFilePath.empty()
            ? FileAndDirectoryNameFactory::baseDirectoryForHelper()
            : boost::filesystem::path(m_versionFilePath).parent_path().string() + "/";
    if (m_versionFilePath.empty() && !boost::filesystem::exists(directory + FILE_NAME)) {
        directory = FileAndDirectoryNameFactory::baseDirectoryForApps();
    }
    const std::string path = m_versionFilePath.empty() ? directory + FILE_NAME : m_versionFilePath;

    pt::ptree tree;
    try {
        pt::read_json(path, tree);
    } catch (const pt::ptree_error& e) {
        serviceLogger()->error("Error : Cannot find version.json in {}..", directory);
        std::cerr << e.what() << std::endl;
        return;
    }

    prjName = FileAndDirectoryNameFactory::getApplicationName();
    const std::pair<const char*, std::string*> texts[] = {
        {"Full_Repo_tag", &fullRepoTag},  {"Main_Vantrel_Version", &mainVer},
        {"Sub_Vantrel_Version", &subVer}, {"Detail_Vantrel_Version", &detailedVer},
        {"BUILD_DATE", &buildDate},       {"BRANCH_NAME", &branchName},
        {"Git_Commit_Date", &commitDate}, {"Git_Commit_id", &commitId},
    };
    int step = 0;
    try {
        for (const auto& [member, field] : texts) {
            ++step;
            *field = tree.get<std::string>(pt::ptree::path_type(member, '\0'));
        }
        ++step;
        // A count that is not an integer is treated like a missing one.
        commitNumber = tree.get<int>(pt::ptree::path_type("Git_Commit_Number", '\0'));
    } catch (const pt::ptree_error& e) {
        std::cerr << e.what() << std::endl;
        serviceLogger()->error("error while inflating version.json at step{} ", step);
        return;
    }

    // The line for the detail version has its blank before the colon.
    const std::pair<const char*, const std::string*> lines[] = {
        {"Project_Name: ", &prjName},
        {"Full_Repo_tag: ", &fullRepoTag},
        {"Main_Vantrel_Version: ", &mainVer},
        {"Sub_Vantrel_Version: ", &subVer},
        {"Detail_Vantrel_Version :", &detailedVer},
        {"BUILD_DATE: ", &buildDate},
        {"BRANCH_NAME: ", &branchName},
        {"Git_Commit_Date: ", &commitDate},
        {"Git_Commit_id: ", &commitId},
    };
    for (const auto& [label, value] : lines) {
        serviceLogger()->info("{}{}", label, *value);
    }
    serviceLogger()->info("Git_Commit_Number: {}", commitNumber);
}
