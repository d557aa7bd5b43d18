#include "support/VantrelProcess.h"

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace testsupport {

VantrelProcess::VantrelProcess() : m_dir("vantrel-e2e") {
    fs::create_directories(root() + "/build/bin");
    fs::copy_file(VANTREL_BINARY, root() + "/build/bin/vantrel");
    fs::permissions(root() + "/build/bin/vantrel", fs::owner_all);
    fs::create_directories(templatesDir());
    for (const char* name : {"settings_template.json", "description_template.json"}) {
        fs::copy_file(std::string(VANTREL_SOURCE_DIR) + "/templates/" + name,
                      templatesDir() + name);
    }
    fs::create_directories(root() + "/build/helper/UI");
    fs::create_directories(root() + "/build/helper/FileImport");
    // The build's version information, as the build tree carries it beside the helper files.
    const fs::path version =
        fs::path(VANTREL_BINARY).parent_path().parent_path() / "helper" / "version.json";
    if (fs::exists(version)) {
        fs::copy_file(version, root() + "/build/helper/version.json");
    }
}

std::string VantrelProcess::settingsFile(const std::string& app) const {
    return devFiles() + "settings/" + app + "/Settings/settings.json";
}

void VantrelProcess::start(const std::vector<std::string>& args) { startThrough({}, args); }

void VantrelProcess::startThrough(const std::vector<std::string>& launcher,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> words = launcher;
    words.push_back(root() + "/build/bin/vantrel");
    words.insert(words.end(), args.begin(), args.end());
    m_process.start(words, root() + "/stdout.txt", root() + "/stderr.txt", root());
}

bool VantrelProcess::waitForLog(const std::string& text, std::chrono::seconds timeout) const {
    return waitUntil([&] { return logText().find(text) != std::string::npos; }, timeout);
}

bool VantrelProcess::waitForOutput(const std::string& text, std::chrono::seconds timeout) const {
    return waitUntil([&] { return standardOutput().find(text) != std::string::npos; }, timeout);
}

}  // namespace testsupport
