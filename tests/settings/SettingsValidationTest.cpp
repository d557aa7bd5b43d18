#include "settings/SettingsStoreTest.h"
#include "support/TempDir.h"

namespace {

using testsupport::occurrences;

const char* const COMPLETE = R"({
  "expert": {
    "restFullService": { "restServiceIp": "0.0.0.0", "restServicePort": "8090" },
    "internalTests": { "thresholdCPUPercentage": 50, "thresholdMemoryUsageInMB": 2000,
                       "deepDebug": false }
  },
  "processing": { "sinks": {} }
})";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

}  // namespace

TEST_F(SettingsStoreTest, ValidationOutcomes) {
    struct Case {
        std::string settings;
        bool valid;
        const char* missingKey;  // reported once, nullptr when valid
    };
    const Case cases[] = {
        {COMPLETE, true, nullptr},
        {replaced(COMPLETE, R"(, "restServicePort": "8090")", ""), false,
         "expert.restFullService.restServicePort"},
        {replaced(COMPLETE, R"("restServiceIp": "0.0.0.0")", R"("restServiceIp": null)"), false,
         "expert.restFullService.restServiceIp"},
        {replaced(COMPLETE, R"("deepDebug": false)", R"("deep": false)"), false,
         "expert.internalTests.deepDebug"},
        {replaced(COMPLETE, R"({ "sinks": {} })", "{}"), false, "processing.sinks"},
        {replaced(COMPLETE, R"({ "sinks": {} })", R"("text")"), false, "processing.sinks"},
    };
    for (const Case& c : cases) {
        const size_t before = serviceLog().size();
        SettingsHelper& settings = storeWith(c.settings);
        EXPECT_EQ(settings.settingsValidation(), c.valid) << c.settings;
        const std::string log = serviceLog().substr(before);
        EXPECT_EQ(occurrences(log, "is missing in setting file!"), c.missingKey ? 1u : 0u)
            << c.settings;
        if (c.missingKey != nullptr) {
            EXPECT_NE(log.find(std::string(" ") + c.missingKey + " is missing in setting file!"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(SettingsStoreTest, ValidationReloadsTheFileAndWritesNoMqttDefaults) {
    SettingsHelper& settings = storeWith("{}");
    testsupport::writeFile(settingsPath(), COMPLETE);
    EXPECT_TRUE(settings.settingsValidation());
    EXPECT_FALSE(fileTree(settingsPath())["processing"]["sinks"].isMember("mqttWriter"));
}
