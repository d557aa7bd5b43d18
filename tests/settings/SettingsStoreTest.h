#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "settings/SettingsHelper.h"
#include "support/TempDir.h"

// A development layout of its own with a settings template, and a store over it whose
// failure reaction is counted instead of ending the process.
class SettingsStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        FileAndDirectoryNameFactory::useLayoutRoots(dir.path() + "/build/bin",
                                                    dir.path() + "/var/vesk/");
    }

    void writeTemplate(const std::string& name, const std::string& content) {
        testsupport::writeFile(dir.path() + "/build/templates/" + name, content);
    }

    std::string settingsPath() const {
        return dir.path() + "/devFiles/settings/vantrel/Settings/settings.json";
    }
    std::string backupPath() const {
        return dir.path() + "/devFiles/settings/vantrel/Settings/settings_backup.json";
    }
    std::string descriptionPath() const {
        return dir.path() + "/devFiles/settings/vantrel/Settings/description.json";
    }

    // Writes settings.json and creates a store that has loaded it.
    SettingsHelper& storeWith(const std::string& settingsJson) {
        testsupport::writeFile(settingsPath(), settingsJson);
        return loadedStore();
    }

    SettingsHelper& loadedStore() {
        store = std::make_unique<SettingsHelper>([this] { ++failures; });
        store->loadSettingsFileContent();
        return *store;
    }

    Json::Value fileTree(const std::string& path) const {
        Json::Value tree;
        std::istringstream in(testsupport::readFile(path));
        in >> tree;
        return tree;
    }

    std::string serviceLog() const {
        return testsupport::readFile(LoggerUtils::getInstance()->filePath());
    }

    testsupport::TempDir dir{"vantrel-settings"};
    std::unique_ptr<SettingsHelper> store;
    int failures = 0;
};
