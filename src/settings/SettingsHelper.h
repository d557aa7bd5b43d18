#pragma once

#include <json/json.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The process-wide settings store: the whole settings document as one JSON tree, loaded from
// settings.json (falling back to settings_backup.json) and written back after every change.
// Typed reads address members by dotted keys; a missing or unreadable member yields the
// caller's default, which is stored and written so the file comes to list every key in use.
// All reads, writes and replacements are serialised by one lock.
class SettingsHelper {
  public:
    // Called when the settings cannot be loaded or written; ends the process as a failure.
    using FailureReaction = std::function<void()>;

    static SettingsHelper* getInstance();

    // A store over the current directory layout (the singleton uses the same constructor).
    explicit SettingsHelper(FailureReaction onFailure = triggerFailureShutdown);
    virtual ~SettingsHelper() = default;
    SettingsHelper(const SettingsHelper&) = delete;
    SettingsHelper& operator=(const SettingsHelper&) = delete;

    void loadSettingsVersion();
    // False when neither the settings file nor its backup could be read; the tree is then
    // empty and the failure reaction (the shutdown) has run.
    bool loadSettingsFileContent();
    bool loadBackupSettingsFile();
    // False when the file could not be written: it no longer matches the tree in memory.
    bool writeJsonSettingsFile();

    bool getBool(const std::string& key, bool defaultValue);
    int getInt(const std::string& key, int defaultValue);
    float getFloat(const std::string& key, float defaultValue);
    std::string getString(const std::string& key, const std::string& defaultValue);

    bool checkNodeExist(const std::string& key);
    // A copy of the whole tree.
    Json::Value getJsonTree();
    // Hands the whole tree to `read` under the store's lock, without a copy (with long node
    // lists it is megabytes), and returns what `read` returns. `read` must not call the store.
    template <typename Read>
    auto readJsonTree(Read&& read) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::forward<Read>(read)(static_cast<const Json::Value&>(jsonMainTree));
    }
    // Replaces the whole tree and writes it. A tree whose root is not an object is refused
    // (logged; the current tree stays); false then, or when the file could not be written.
    bool setJsonMainTree(const Json::Value& tree);
    bool setStringChildJsonNode(const std::string& key, const std::string& value);

    // Store a value at the key without writing the file.
    void makeChildJsonNode(const std::string& key, bool value);
    void makeChildJsonNode(const std::string& key, int value);
    void makeChildJsonNode(const std::string& key, float value);
    void makeChildJsonNode(const std::string& key, const std::string& value);
    void makeChildJsonNode(const std::string& key, const char* value);

    static std::vector<std::string> splitKey(const std::string& key);

    static std::string getSettingFilePath();
    static std::string getBackupSettingFilePath();
    static std::string getDescriptionFilePath();

    // Start-up check of the members without which the service cannot start.
    bool settingsValidation();
    bool restfulServiceValidation();
    bool internalTestsValidation();
    bool proccessingValidation();

    // Mirrors the build tree's helper folder into the runtime helper directory (development
    // layout only).
    void copyHelperDirectory();
    // After the instance suffix is applied: the instance's own settings from the template on
    // its first start, its description file and its own helper copy.
    void useInstanceDirectories();

  private:
    static void triggerFailureShutdown();

    void copyTemplates();
    void mirrorHelperFolder();
    bool copyTemplateTo(const std::string& source, const std::string& target);
    const Json::Value* intern_find(const std::string& key) const;
    bool intern_makeChildJsonNode(const std::string& key, const Json::Value& value);
    bool intern_writeJsonSettingsFile();
    void intern_writeDefault(const std::string& key, const Json::Value& value,
                             const std::string& shownDefault);
    bool intern_loadBackupSettingsFile();

    template <typename T, typename Reader>
    T typedRead(const std::string& key, const T& defaultValue, Reader reader);

    FailureReaction m_onFailure;
    std::mutex m_mutex;
    Json::Value jsonMainTree;
    bool m_treeLoaded = false;
};
