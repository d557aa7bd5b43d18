#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "api/RestServerThread.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/ShutdownEngine.h"
#include "model/VantrelMetaInformation.h"
#include "settings/SettingsHelper.h"
#include "status/StatusEngineRest.h"
#include "support/JsonText.h"
#include "support/TempDir.h"

namespace resttest {

constexpr const char* USER = "kelpmarrow";
constexpr const char* DEFAULT_PASSWORD = "gravel6093#";
constexpr const char* DEFAULT_HASH =
    "6eb4f3d6975d20bad0268a1e0c65c4d218ff0ffcce5dfab9efc376610bc522e3";
constexpr const char* BROKER_SECRET = "broker-secret";
constexpr const char* DATABASE_SECRET = "quillmot";
constexpr const char* DOCS_LINK = "https://docs.vantrel.example/test";

using testsupport::parseJson;

// Settings with secrets for the broker and the database, and the REST members given.
inline Json::Value testSettings(bool authentication) {
    Json::Value settings;
    Json::Value& rest = settings["expert"]["restFullService"];
    rest["restServiceIp"] = "0.0.0.0";
    rest["restServicePort"] = 8090;
    rest["enableAuthentication"] = authentication;
    rest["restServiceDocsLink"] = DOCS_LINK;
    settings["processing"]["sinks"]["mqttWriter"]["mqttTopic"] = "vantrel";
    settings["processing"]["sinks"]["mqttWriter"]["mqttPasswort"] = BROKER_SECRET;
    settings["statusMonitor"]["postgres"]["password"] = DATABASE_SECRET;
    return settings;
}

// A development layout of its own with a settings store, a status engine with the
// self-diagnosis registry, a shutdown engine of its own, helper and apps directories and a
// service-log directory, and the server on a free port of 127.0.0.1.
class RestServerTest : public testing::Test {
  protected:
    void SetUp() override {
        FileAndDirectoryNameFactory::useLayoutRoots(dir.path() + "/build/bin",
                                                    dir.path() + "/var/vesk/");
        settingsDirectory = FileAndDirectoryNameFactory::baseDirectoryForSettings();
        engine.registerStatusProvider(&diagnosis);
    }

    void TearDown() override {
        server.reset();
        if (const char* root = std::getenv("VANTREL_TEST_LAYOUT_ROOT")) {
            FileAndDirectoryNameFactory::useLayoutRoots(std::string(root) + "/build/bin",
                                                        std::string(root) + "/var/vesk/");
        }
    }

    // Writes the settings, loads them into a store and starts the server on them.
    void start(const Json::Value& settings = testSettings(true)) {
        writeSettings(settings);
        startServer(environment());
    }

    void writeSettings(const Json::Value& settings) {
        testsupport::writeFile(SettingsHelper::getSettingFilePath(), settings.toStyledString());
        store = std::make_unique<SettingsHelper>([this] { ++settingsFailures; });
        store->loadSettingsFileContent();
    }

    RestServerEnvironment environment() {
        RestServerEnvironment env;
        env.settings = store.get();
        env.statusEngine = &engine;
        env.services.shutdown = &shutdown;
        env.settingsDirectory = settingsDirectory;
        env.helperDirectory = helperDirectory();
        env.appsDirectory = appsDirectory();
        env.serviceLogFile = logDirectory() + "ServiceLog.txt";
        env.pkiDirectory = dir.path() + "/pki/";
        env.services.registry = &registry;
        env.services.diagnosis = &diagnosis;
        env.bindAddress = "127.0.0.1";
        env.bindPort = 0;
        return env;
    }

    void startServer(RestServerEnvironment env) {
        server = std::make_unique<RestServerThread>(std::move(env));
        ASSERT_GT(server->port(), 0) << "the server could not bind 127.0.0.1";
    }

    std::string helperDirectory() const { return dir.path() + "/helper/"; }
    std::string appsDirectory() const { return dir.path() + "/apps/"; }
    std::string logDirectory() const { return dir.path() + "/logs/"; }
    std::string settingsFileText() const {
        return testsupport::readFile(SettingsHelper::getSettingFilePath());
    }
    Json::Value storedSettings() const { return parseJson(settingsFileText()); }
    std::string storedHash() const {
        return storedSettings()["expert"]["restFullService"]["settingsPassword"].asString();
    }

    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        c->set_connection_timeout(30);
        c->set_read_timeout(30);
        c->set_write_timeout(30);
        return c;
    }

    std::unique_ptr<httplib::Client> loggedInClient(
        const std::string& password = DEFAULT_PASSWORD) const {
        auto c = client();
        c->set_basic_auth(USER, password.c_str());
        return c;
    }

    testsupport::TempDir dir{"vantrel-rest"};
    std::string settingsDirectory;
    std::unique_ptr<SettingsHelper> store;
    int settingsFailures = 0;
    RuntimeTests diagnosis;
    VantrelMetaInformation registry{&diagnosis};
    StatusEngineRest engine{&registry};
    ShutdownEngine shutdown;
    std::unique_ptr<RestServerThread> server;
};

// A request as the tests send it.
struct Call {
    std::string method;
    std::string path;
    std::string body;
};

inline httplib::Result send(httplib::Client& client, const Call& call,
                            const httplib::Headers& headers = {}) {
    if (call.method == "POST") {
        return client.Post(call.path.c_str(), headers, call.body, "application/json");
    }
    if (call.method == "OPTIONS") {
        return client.Options(call.path.c_str(), headers);
    }
    return client.Get(call.path.c_str(), headers);
}

// The answer, or (with a test failure naming the transport error) an empty one of status -1.
inline httplib::Response answerOf(const httplib::Result& result) {
    if (!result) {
        ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
        return httplib::Response{};
    }
    return result.value();
}

}  // namespace resttest
