// The start-up validation of the settings store: only the existence of the members without
// which the service cannot start is tested; kinds and ranges are left to the typed reads.
#include <initializer_list>

#include "frame/LoggerUtils.h"
#include "settings/SettingsHelper.h"

namespace {

bool allExist(SettingsHelper& settings, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (!settings.checkNodeExist(key)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool SettingsHelper::restfulServiceValidation() {
    return allExist(*this, {"expert.restFullService", "expert.restFullService.restServiceIp",
                            "expert.restFullService.restServicePort"});
}

bool SettingsHelper::internalTestsValidation() {
    return allExist(
        *this, {"expert.internalTests.thresholdCPUPercentage",
                "expert.internalTests.thresholdMemoryUsageInMB", "expert.internalTests.deepDebug"});
}

bool SettingsHelper::proccessingValidation() {
    return allExist(*this, {"processing", "processing.sinks"});
}

bool SettingsHelper::settingsValidation() {
    try {
        // A failed load leaves nothing that could be validated.
        if (!loadSettingsFileContent()) {
            return false;
        }
        if (!restfulServiceValidation() || !internalTestsValidation() || !proccessingValidation()) {
            return false;
        }
        getBool("expert.internalTests.deepDebug", false);
        return true;
    } catch (const std::exception&) {
        serviceLogger()->error("Settings validation failed");
        return false;
    }
}
