#include "settings/SettingsHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <fstream>

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "frame/WriteAll.h"
#include "settings/JsonValueReader.h"

namespace fs = boost::filesystem;
using Factory = FileAndDirectoryNameFactory;

namespace {

constexpr const char* SETTINGS_TEMPLATE = "settings_template.json";
constexpr const char* DESCRIPTION_TEMPLATE = "description_template.json";

bool parseJsonFile(const std::string& path, Json::Value& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::Value parsed;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &parsed, &errors) || !parsed.isObject()) {
        return false;
    }
    out = std::move(parsed);
    return true;
}

// Passwords never reach the log, not even their defaults.
bool isSecretKey(const std::string& key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("passw") != std::string::npos;
}

void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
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
    auto log = LoggerUtils::getInstance()->logger();
    log->info("SettingsHelper is initialized");
    log->flush();
    copyTemplates();
    copyHelperDirectory();
}

void SettingsHelper::copyTemplates() {
    auto log = LoggerUtils::getInstance()->logger();
    const std::string settingsFile = getSettingFilePath();
    Factory::ensureParentDirectoryExists(settingsFile);
    if (!fs::exists(settingsFile)) {
        const std::string source = Factory::getTemplateFolderPath() + "/" + SETTINGS_TEMPLATE;
        if (fs::exists(source)) {
            log->info("Copying " + source + " to " + settingsFile);
            Factory::copyFile(source, settingsFile);
            Factory::setPrivateFilePermissions(settingsFile);
        } else {
            log->info("Could not copy settings file template!");
        }
        log->flush();
    }

    const std::string descriptionFile = getDescriptionFilePath();
    Factory::ensureParentDirectoryExists(descriptionFile);
    const std::string source = Factory::getTemplateFolderPath() + "/" + DESCRIPTION_TEMPLATE;
    if (fs::exists(source)) {
        log->info("Copying " + source + " to " + descriptionFile);
        Factory::copyFile(source, descriptionFile);
        Factory::setFilePermissions(descriptionFile);
    } else {
        log->info("Could not copy description file template!");
    }
    log->flush();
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

void SettingsHelper::loadSettingsFileContent() {
    auto log = LoggerUtils::getInstance()->logger();
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (parseJsonFile(getSettingFilePath(), jsonMainTree)) {
            m_treeLoaded = true;
            log->info(
                "SettingsHelper::loadSettingsFileContent() Read from settings.json is successfull");
        } else {
            log->error(
                "SettingsHelper::loadSettingsFileContent() Error reading from Settings.json. "
                "Reading from settings_backup.json");
            if (intern_loadBackupSettingsFile()) {
                log->info("Reading from settings_backup.json successful. Check settings.json");
            } else {
                log->error(
                    "SettingsHelper::loadSettingsFileContent() Error reading from "
                    "settings_backup.json");
                failed = true;
            }
        }
    }
    log->flush();
    if (failed) {
        m_onFailure();
    }
}

bool SettingsHelper::loadBackupSettingsFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return intern_loadBackupSettingsFile();
}

bool SettingsHelper::intern_loadBackupSettingsFile() {
    m_treeLoaded = parseJsonFile(getBackupSettingFilePath(), jsonMainTree);
    return m_treeLoaded;
}

void SettingsHelper::writeJsonSettingsFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    intern_writeJsonSettingsFile();
}

// The previous file goes to the backup; the new content is written to a temporary file in the
// same directory, flushed to disk and renamed over settings.json, so a crash at any moment
// leaves either the old or the new document, never a truncated one.
bool SettingsHelper::intern_writeJsonSettingsFile() {
    auto log = LoggerUtils::getInstance()->logger();
    const std::string settingsFile = getSettingFilePath();
    const std::string backupFile = getBackupSettingFilePath();
    const std::string tempFile = settingsFile + ".tmp";
    bool failed = false;
    try {
        if (fs::exists(settingsFile)) {
            Factory::copyFile(settingsFile, backupFile);
            Factory::setPrivateFilePermissions(backupFile);
        }
        const int fd = ::open(tempFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        if (fd < 0) {
            log->error("SettingsHelper::writeJsonSettingsFile() Could not open {} for writing",
                       tempFile);
            log->flush();
            return false;
        }
        Json::StyledWriter writer;
        const bool written =
            ::fchmod(fd, 0660) == 0 && writeAll(fd, writer.write(jsonMainTree)) && ::fsync(fd) == 0;
        failed =
            (::close(fd) != 0) || !written || ::rename(tempFile.c_str(), settingsFile.c_str()) != 0;
        if (!failed) {
            syncDirectory(fs::path(settingsFile).parent_path().string());
        }
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        ::unlink(tempFile.c_str());
        log->error(
            "SettingsHelper::writeJsonSettingsFile() Write to settings json failed. Shutdown "
            "trigered.");
        log->flush();
        m_onFailure();
    }
    return !failed;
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
    auto log = LoggerUtils::getInstance()->logger();
    log->info("Could not read key '{}' from our settings; using the default {}", key,
              isSecretKey(key) ? std::string("********") : shownDefault);
    log->flush();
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
    auto log = LoggerUtils::getInstance()->logger();
    log->error(" {} is missing in setting file!", key);
    log->flush();
    return false;
}

Json::Value SettingsHelper::getJsonTree() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return jsonMainTree;
}

bool SettingsHelper::setJsonMainTree(const Json::Value& tree) {
    // Every typed read walks the tree from an object root; any other root would make them fail.
    if (!tree.isObject()) {
        auto log = LoggerUtils::getInstance()->logger();
        log->error(
            "SettingsHelper::setJsonMainTree() : The new settings are not a JSON object; the "
            "current settings are kept.");
        log->flush();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    jsonMainTree = tree;
    m_treeLoaded = true;
    return intern_writeJsonSettingsFile();
}

void SettingsHelper::setStringChildJsonNode(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (intern_makeChildJsonNode(key, Json::Value(value))) {
        intern_writeJsonSettingsFile();
    } else {
        auto log = LoggerUtils::getInstance()->logger();
        log->error(
            "SettingsHelper::setStringChildJsonNode() : {} runs through a value that is not an "
            "object",
            key);
        log->flush();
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
    const std::string source = Factory::getHelperFolderPath();
    if (!fs::exists(source)) {
        return;
    }
    const std::string helperDir = Factory::baseDirectoryForHelper();
    Factory::cleanDirContent(helperDir);
    Factory::ensureParentDirectoryExists(helperDir);
    Factory::copyContentOfDirectory(source + "/UI", Factory::baseDirectoryForUI());
    Factory::copyContentOfDirectory(source + "/FileImport", Factory::baseDirectoryForFileImport());
}
