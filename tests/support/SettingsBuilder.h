#pragma once

#include <json/json.h>

#include <string>

namespace testsupport {

class VantrelProcess;

// Settings for the real binary, made from its settings template: the broker of the test, the
// API on a loopback port, the sources of the test (the template's until the test gives its own)
// and whatever else a test changes in tree(). Written as the binary's settings file.
class SettingsBuilder {
  public:
    // From the settings template of the binary's throwaway tree.
    explicit SettingsBuilder(const VantrelProcess& vantrel);
    // From a settings template elsewhere (an installed tree).
    explicit SettingsBuilder(const std::string& templateFile);

    // The MQTT writer's broker.
    SettingsBuilder& broker(const std::string& address);
    // Whether the MQTT writer sends one message for all channels.
    SettingsBuilder& allChannel(bool all);
    // Members of the MQTT writer replaced as given (TLS, credentials, the store, ...).
    SettingsBuilder& mqtt(const Json::Value& members);
    // The API on 127.0.0.1:port.
    SettingsBuilder& api(int port);
    // The source list replaced as a whole.
    SettingsBuilder& sources(const Json::Value& list);
    // No sources at all.
    SettingsBuilder& noSources() { return sources(Json::Value(Json::arrayValue)); }
    // A source appended to the test's own list (the first one replaces the template's).
    SettingsBuilder& source(const Json::Value& source);
    // A FILEIMPORT source appended; without an address it replays the import folder.
    SettingsBuilder& fileImport(const std::string& name, const std::string& address = "");

    Json::Value& tree() { return m_tree; }
    const Json::Value& tree() const { return m_tree; }

    // Writes the settings file of the application ("vantrel", or an instance "vantrel-2").
    void write(const VantrelProcess& vantrel, const std::string& app = "vantrel") const;
    void writeTo(const std::string& file) const;

  private:
    Json::Value& writer() { return m_tree["processing"]["sinks"]["mqttWriter"]; }

    Json::Value m_tree;
    bool m_ownSources = false;
};

}  // namespace testsupport
