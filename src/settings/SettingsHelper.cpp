#include "settings/SettingsHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "frame/AtomicFile.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/SecretMask.h"
#include "frame/ShutdownEngine.h"
#include "settings/JsonValueReader.h"

namespace fs = boost::filesystem;
using Factory = FileAndDirectoryNameFactory;

namespace {

constexpr const char* SETTINGS_TEMPLATE = "settings_template.json";
constexpr const char* DESCRIPTION_TEMPLATE = "description_template.json";

// Parses a settings document; on failure the reason (the parser's message with line and
// column, or the system's reason why the file could not be opened) goes to `reason`.
bool parseJsonFile(const std::string& path, Json::Value& out, std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::Value parsed;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &parsed, &errors)) {
        // "* Line 3, Column 5\n  Missing ',' or '}' in object declaration\n": one line.
        for (char& c : errors) {
            if (c == '\n') {
                c = ' ';
            }
        }
        reason = errors;
        return false;
    }
    if (!parsed.isObject()) {
        reason = "the document is not a JSON object";
        return false;
    }
    out = std::move(parsed);
    return true;
}

std::string readWholeFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = in.is_open();
    if (!ok) {
        return {};
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

SettingsHelper* SettingsHelper::getInstance() {
    static SettingsHelper* const m_settingsInstance = new SettingsHelper();
    return m_settingsInstance;
}

void SettingsHelper::triggerFailureShutdown() {
    ShutdownEngine::instance()->triggerFailureShutdown();
}

SettingsHelper::SettingsHelper(FailureReaction onFailure) : m_onFailure(std::move(onFailure)) {
    serviceLogger()->info("SettingsHelper is initialized");
    copyTemplates();
    copyHelperDirectory();
}

void SettingsHelper::useInstanceDirectories() {
    copyTemplates();
    // An installation fills only the base instance's helper folder: every further instance
    // takes its own copy of it (UI, recordings, version information).
    if (Factory::isInstalledLayout()) {
        mirrorHelperFolder();
    } else {
        copyHelperDirectory();
    }
}

// Template copies go through a temporary file as well: a start killed half-way through the
// first copy must not leave a truncated settings file behind.
bool SettingsHelper::copyTemplateTo(const std::string& source, const std::string& target) {
    serviceLogger()->info("Copying {} to {}", source, target);
    bool read = false;
    const std::string content = readWholeFile(source, read);
    std::string reason = "the template cannot be read";
    if (!read || !replaceFileAtomically(target, content, &reason)) {
        serviceLogger()->error("SettingsHelper : Could not copy {} to {}: {}", source, target,
                               reason);
        return false;
    }
    return true;
}

void SettingsHelper::copyTemplates() {
    const std::string settingsFile = getSettingFilePath();
    Factory::ensureParentDirectoryExists(settingsFile);
    // Temporary files left by a start or a write that was killed half-way.
    for (const std::string& file : {settingsFile, getBackupSettingFilePath()}) {
        if (::unlink(temporaryFileFor(file).c_str()) == 0) {
            serviceLogger()->warn("SettingsHelper : Removed the unfinished {}",
                                  temporaryFileFor(file));
        }
    }
    struct stat info {};
    if (::lstat(settingsFile.c_str(), &info) != 0) {
        const std::string source = Factory::getTemplateFolderPath() + "/" + SETTINGS_TEMPLATE;
        if (fs::exists(source)) {
            copyTemplateTo(source, settingsFile);
        } else {
            serviceLogger()->info("Could not copy settings file template!");
        }
    }

    const std::string descriptionFile = getDescriptionFilePath();
    Factory::ensureParentDirectoryExists(descriptionFile);
    const std::string source = Factory::getTemplateFolderPath() + "/" + DESCRIPTION_TEMPLATE;
    if (fs::exists(source)) {
        copyTemplateTo(source, descriptionFile);
    } else {
        serviceLogger()->info("Could not copy description file template!");
    }
}

std::string SettingsHelper::getSettingFilePath() {
    return Factory::baseDirectoryForSettings() + "settings.json";
}

std::string SettingsHelper::getBackupSettingFilePath() {
    return Factory::baseDirectoryForSettings() + "settings_backup.json";
}

std::string SettingsHelper::getDescriptionFilePath() {
    return Factory::baseDirectoryForSettings() + "description.json";
}

std::vector<std::string> SettingsHelper::splitKey(const std::string& key) {
    return jsonvalue::splitKey(key);
}

void SettingsHelper::loadSettingsVersion() {
    loadSettingsFileContent();
    getFloat("settingsVersion", 1);
}

bool SettingsHelper::loadSettingsFileContent() {
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string reason;
        if (parseJsonFile(getSettingFilePath(), jsonMainTree, reason)) {
            m_treeLoaded = true;
            serviceLogger()->info(
                "SettingsHelper::loadSettingsFileContent() Read from settings.json is successfull");
        } else {
            serviceLogger()->error("SettingsHelper::loadSettingsFileContent() {}: {}",
                                   getSettingFilePath(), reason);
            serviceLogger()->error(
                "SettingsHelper::loadSettingsFileContent() Error reading from Settings.json. "
                "Reading from settings_backup.json");
            if (intern_loadBackupSettingsFile()) {
                serviceLogger()->info(
                    "Reading from settings_backup.json successful. Check settings.json");
            } else {
                serviceLogger()->error(
                    "SettingsHelper::loadSettingsFileContent() Error reading from "
                    "settings_backup.json");
                // Nothing was read: no earlier tree (of another instance or an older file)
                // may pass for the settings.
                jsonMainTree = Json::Value();
                failed = true;
            }
        }
    }
    if (failed) {
        m_onFailure();
    }
    return !failed;
}

bool SettingsHelper::loadBackupSettingsFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return intern_loadBackupSettingsFile();
}

bool SettingsHelper::intern_loadBackupSettingsFile() {
    std::string reason;
    m_treeLoaded = parseJsonFile(getBackupSettingFilePath(), jsonMainTree, reason);
    if (!m_treeLoaded) {
        serviceLogger()->error("SettingsHelper::loadBackupSettingsFile() {}: {}",
                               getBackupSettingFilePath(), reason);
    }
    return m_treeLoaded;
}

bool SettingsHelper::writeJsonSettingsFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return intern_writeJsonSettingsFile();
}

// The previous file goes to the backup and the new content to settings.json, each through a
// temporary file that is flushed and renamed over it, so a crash at any moment leaves the old
// or the new document in either file, never a truncated one.
bool SettingsHelper::intern_writeJsonSettingsFile() {
    const std::string settingsFile = getSettingFilePath();
    std::string reason;
    bool written = false;
    bool notCreated = false;
    try {
        struct stat info {};
        if (::lstat(settingsFile.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            bool read = false;
            const std::string previous = readWholeFile(settingsFile, read);
            if (!read) {
                reason = "could not read " + settingsFile + " for the backup";
            } else if (!replaceFileAtomically(getBackupSettingFilePath(), previous, &reason,
                                              &notCreated)) {
                reason = "backup: " + reason;
            }
        }
        if (reason.empty()) {
            Json::StyledWriter writer;
            written = replaceFileAtomically(settingsFile, writer.write(jsonMainTree), &reason,
                                            &notCreated);
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!written && notCreated) {
        // A settings directory without write access: the caller learns that the file no
        // longer matches the settings in memory; the service goes on.
        serviceLogger()->error("SettingsHelper::writeJsonSettingsFile() {}", reason);
    } else if (!written) {
        serviceLogger()->error("SettingsHelper::writeJsonSettingsFile() {}", reason);
        serviceLogger()->error(
            "SettingsHelper::writeJsonSettingsFile() Write to settings json failed. Shutdown "
            "trigered.");
        m_onFailure();
    }
    return written;
}

const Json::Value* SettingsHelper::intern_find(const std::string& key) const {
    const Json::Value* node = &jsonMainTree;
    for (const auto& part : splitKey(key)) {
        if (!node->isObject() || !node->isMember(part)) {
            return nullptr;
        }
        node = &(*node)[part];
        if (node->isNull()) {
            return nullptr;
        }
    }
    return node;
}

bool SettingsHelper::intern_makeChildJsonNode(const std::string& key, const Json::Value& value) {
    const auto parts = splitKey(key);
    if (parts.empty()) {
        return false;
    }
    if (jsonMainTree.isNull()) {
        jsonMainTree = Json::Value(Json::objectValue);
    }
    // Walk down, creating missing objects; a scalar or array on the way is kept as it is.
    Json::Value* node = &jsonMainTree;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Json::Value& child = (*node)[parts[i]];
        if (child.isNull()) {
            child = Json::Value(Json::objectValue);
        } else if (!child.isObject()) {
            return false;
        }
        node = &child;
    }
    if (!node->isObject()) {
        return false;
    }
    (*node)[parts.back()] = value;
    return true;
}

void SettingsHelper::intern_writeDefault(const std::string& key, const Json::Value& value,
                                         const std::string& shownDefault) {
    // Passwords never reach the log, not even their defaults, nor do those held in addresses.
    serviceLogger()->info("Could not read key '{}' from our settings; using the default {}", key,
                          secretmask::isSecretName(key)
                              ? std::string(secretmask::MASK)
                              : secretmask::maskAddressPassword(shownDefault));
    // Without a loaded document, writing would replace the unreadable file with the defaults.
    if (m_treeLoaded && intern_makeChildJsonNode(key, value)) {
        intern_writeJsonSettingsFile();
    }
}

template <typename T, typename Reader>
T SettingsHelper::typedRead(const std::string& key, const T& defaultValue, Reader reader) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const Json::Value* node = intern_find(key)) {
        if (auto value = reader(*node)) {
            return *value;
        }
    }
    intern_writeDefault(key, Json::Value(defaultValue), fmt::format("{}", defaultValue));
    return defaultValue;
}

bool SettingsHelper::getBool(const std::string& key, bool defaultValue) {
    return typedRead(key, defaultValue, jsonvalue::readBool);
}

int SettingsHelper::getInt(const std::string& key, int defaultValue) {
    return typedRead(key, defaultValue, jsonvalue::readInt);
}

float SettingsHelper::getFloat(const std::string& key, float defaultValue) {
    return typedRead(key, defaultValue, jsonvalue::readFloat);
}

std::string SettingsHelper::getString(const std::string& key, const std::string& defaultValue) {
    return typedRead(key, defaultValue, jsonvalue::readString);
}

bool SettingsHelper::checkNodeExist(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (intern_find(key) != nullptr) {
        return true;
    }
    serviceLogger()->error(" {} is missing in setting file!", key);
    return false;
}

Json::Value SettingsHelper::getJsonTree() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return jsonMainTree;
}

bool SettingsHelper::setJsonMainTree(const Json::Value& tree) {
    // Every typed read walks the tree from an object root; any other root would make them fail.
    if (!tree.isObject()) {
        serviceLogger()->error(
            "SettingsHelper::setJsonMainTree() : The new settings are not a JSON object; the "
            "current settings are kept.");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    jsonMainTree = tree;
    m_treeLoaded = true;
    return intern_writeJsonSettingsFile();
}

bool SettingsHelper::setStringChildJsonNode(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (intern_makeChildJsonNode(key, Json::Value(value))) {
        return intern_writeJsonSettingsFile();
    } else {
        serviceLogger()->error(
            "SettingsHelper::setStringChildJsonNode() : {} runs through a value that is not an "
            "object",
            key);
        return false;
    }
}

void SettingsHelper::makeChildJsonNode(const std::string& key, bool value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    intern_makeChildJsonNode(key, Json::Value(value));
}

void SettingsHelper::makeChildJsonNode(const std::string& key, int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    intern_makeChildJsonNode(key, Json::Value(value));
}

void SettingsHelper::makeChildJsonNode(const std::string& key, float value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    intern_makeChildJsonNode(key, Json::Value(value));
}

void SettingsHelper::makeChildJsonNode(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    intern_makeChildJsonNode(key, Json::Value(value));
}

void SettingsHelper::makeChildJsonNode(const std::string& key, const char* value) {
    makeChildJsonNode(key, std::string(value));
}

void SettingsHelper::copyHelperDirectory() {
    if (Factory::isInstalledLayout()) {
        return;
    }
    mirrorHelperFolder();
}

void SettingsHelper::mirrorHelperFolder() {
    const std::string source = Factory::getHelperFolderPath();
    if (!fs::exists(source)) {
        return;
    }
    const std::string helperDir = Factory::baseDirectoryForHelper();
    // A link planted in place of the helper folder goes before anything is cleaned or written.
    if (!Factory::ensureOwnDirectory(helperDir)) {
        return;
    }
    Factory::cleanDirContent(helperDir);
    Factory::copyContentOfDirectory(source + "/UI", Factory::baseDirectoryForUI());
    Factory::copyContentOfDirectory(source + "/FileImport", Factory::baseDirectoryForFileImport());
    // The build's version information travels with the helper files.
    if (fs::exists(source + "/version.json")) {
        Factory::copyFile(source + "/version.json", helperDir + "version.json");
    }
}
