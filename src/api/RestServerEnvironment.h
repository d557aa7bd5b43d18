#pragma once

#include <optional>
#include <string>

#include "model/Services.h"

class SettingsHelper;
class StatusEngineRest;

// What the API works on. The service takes the process-wide objects and directories
// (service()); tests hand in their own.
struct RestServerEnvironment {
    SettingsHelper* settings = nullptr;
    StatusEngineRest* statusEngine = nullptr;
    // The registries GET /metrics and GET /api/sources read, and the engine a restart uses.
    Services services;
    // vesk-cert.crt, vesk-key.key and description.json; ends with "/".
    std::string settingsDirectory;
    // UI/public, version.json and Dir; ends with "/".
    std::string helperDirectory;
    // Where the version file is taken from when the helper directory has none; ends with "/".
    std::string appsDirectory;
    // The file the service log writes now; its rotated copy lies beside it.
    std::string serviceLogFile;
    // The pki folder of the OPC UA certificates (own, trusted, rejected); ends with "/".
    std::string pkiDirectory;
    // Nothing: the address and port of the settings. Port 0 binds any free port.
    std::optional<std::string> bindAddress;
    std::optional<int> bindPort;

    // The process-wide settings store, status and shutdown engines, and the directories of
    // the current layout (resolved now, so after the instance suffix has been applied).
    static RestServerEnvironment service();
};
