#include "support/SettingsBuilder.h"

#include "support/JsonText.h"
#include "support/TempDir.h"
#include "support/VantrelProcess.h"

namespace testsupport {

SettingsBuilder::SettingsBuilder(const VantrelProcess& vantrel)
    : SettingsBuilder(vantrel.templatesDir() + "settings_template.json") {}

SettingsBuilder::SettingsBuilder(const std::string& templateFile)
    : m_tree(parseJson(readFile(templateFile))) {}

SettingsBuilder& SettingsBuilder::broker(const std::string& address) {
    writer()["mqttAddress"] = address;
    return *this;
}

SettingsBuilder& SettingsBuilder::allChannel(bool all) {
    writer()["allChannel"] = all;
    return *this;
}

SettingsBuilder& SettingsBuilder::mqtt(const Json::Value& members) {
    for (const auto& key : members.getMemberNames()) {
        writer()[key] = members[key];
    }
    return *this;
}

SettingsBuilder& SettingsBuilder::api(int port) {
    Json::Value& rest = m_tree["expert"]["restFullService"];
    rest["restServiceIp"] = "127.0.0.1";
    rest["restServicePort"] = port;
    return *this;
}

SettingsBuilder& SettingsBuilder::sources(const Json::Value& list) {
    m_tree["vantrelSources"] = list;
    m_ownSources = true;
    return *this;
}

SettingsBuilder& SettingsBuilder::source(const Json::Value& source) {
    if (!m_ownSources) {
        sources(Json::Value(Json::arrayValue));
    }
    m_tree["vantrelSources"].append(source);
    return *this;
}

SettingsBuilder& SettingsBuilder::fileImport(const std::string& name, const std::string& address) {
    Json::Value entry;
    entry["name"] = name;
    entry["sourceType"] = "FILEIMPORT";
    if (!address.empty()) {
        entry["address"] = address;
    }
    return source(entry);
}

void SettingsBuilder::write(const VantrelProcess& vantrel, const std::string& app) const {
    writeTo(vantrel.settingsFile(app));
}

void SettingsBuilder::writeTo(const std::string& file) const {
    writeFile(file, m_tree.toStyledString());
}

}  // namespace testsupport
