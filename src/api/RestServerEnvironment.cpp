#include "api/RestServerEnvironment.h"

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "settings/SettingsHelper.h"
#include "status/StatusEngineRest.h"

using Factory = FileAndDirectoryNameFactory;

RestServerEnvironment RestServerEnvironment::service() {
    RestServerEnvironment environment;
    environment.settings = SettingsHelper::getInstance();
    environment.statusEngine = StatusEngineRest::getInstance();
    environment.services.shutdown = ShutdownEngine::instance();
    environment.settingsDirectory = Factory::baseDirectoryForSettings();
    environment.helperDirectory = Factory::baseDirectoryForHelper();
    environment.appsDirectory = Factory::baseDirectoryForApps();
    environment.serviceLogFile = LoggerUtils::getInstance()->filePath();
    environment.pkiDirectory = Factory::baseDirectoryForPki();
    return environment;
}
