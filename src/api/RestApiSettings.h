#pragma once

#include <optional>
#include <string>
#include <vector>

class SettingsHelper;

// What the API takes from the settings: where it listens, its login, its documentation link and
// the origins whose pages may read its open routes. Read once when the API starts.
struct RestApiSettings {
    static constexpr const char* DEFAULT_IP = "0.0.0.0";
    static constexpr int DEFAULT_PORT = 8090;
    static constexpr const char* DEFAULT_USER_NAME = "kelpmarrow";
    static constexpr const char* DEFAULT_PASSWORD = "gravel6093#";
    static constexpr const char* DEFAULT_SALT = "PEPRQ#mornvilax7";
    static constexpr const char* DEFAULT_DOCS_LINK = "https://docs.vantrel.example/rest-api";

    static constexpr const char* KEY_IP = "expert.restFullService.restServiceIp";
    static constexpr const char* KEY_PORT = "expert.restFullService.restServicePort";
    static constexpr const char* KEY_PASSWORD = "expert.restFullService.settingsPassword";
    static constexpr const char* KEY_USER_NAME = "expert.restFullService.settingsUserName";
    static constexpr const char* KEY_SALT = "expert.restFullService.settingsSalt";
    static constexpr const char* KEY_DOCS_LINK = "expert.restFullService.restServiceDocsLink";
    static constexpr const char* KEY_AUTHENTICATION = "expert.restFullService.enableAuthentication";
    static constexpr const char* KEY_ALLOWED_ORIGINS = "expert.restFullService.allowedOrigins";

    // The warning a service with the built-in password logs at every start. The open log tail
    // leaves it out for callers without a login.
    static constexpr const char* DEFAULT_PASSWORD_WARNING =
        "RestServerThread : The REST API still accepts the default password. Change it through "
        "POST /api/password.";

    std::string ip = DEFAULT_IP;
    int port = DEFAULT_PORT;
    std::string docsLink = DEFAULT_DOCS_LINK;
    // The password hash that holds when the settings have none.
    std::string initPassword;
    std::string salt = DEFAULT_SALT;
    std::string userName = DEFAULT_USER_NAME;
    bool enableAuthentication = true;
    std::vector<std::string> allowedOrigins;

    // Reads the members from the settings; built-in values stand in for missing, empty or
    // unreadable ones, and the given address and port (when there are) for the settings' ones.
    // Logs a warning while the built-in password works and while the login is switched off.
    static RestApiSettings read(SettingsHelper& settings,
                                const std::optional<std::string>& bindAddress,
                                const std::optional<int>& bindPort);
};
