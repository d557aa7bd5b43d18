#include "app/VantrelExecutor.h"

#include <cstdio>
#include <iostream>

#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/SHAGenerator.h"
#include "frame/ShutdownEngine.h"
#include "settings/SettingsHelper.h"

namespace {

constexpr long SUPERVISION_PERIOD_MICROS = 5000000;

void logInfo(const std::string& text) {
    auto log = LoggerUtils::getInstance()->logger();
    log->info(text);
    log->flush();
}

}  // namespace

VantrelExecutor::VantrelExecutor(int argc, char** argv) : m_argc(argc), m_argv(argv) {}

VantrelExecutor::~VantrelExecutor() { logInfo("VantrelExecutor::~VantrelExecutor"); }

void VantrelExecutor::setAppSuffixForVantrel() {
    auto log = LoggerUtils::getInstance()->logger();
    log->info("Number of arguments passed: {}", m_argc);
    log->flush();
    if (m_argc <= 1) {
        FileAndDirectoryNameFactory::setAppSuffix("");
        logInfo("No app suffix found, since no extra arguments passed during run..");
        return;
    }
    m_argc = 2;
    logInfo("----Command line arguments passed----");
    for (int i = 0; i < m_argc; ++i) {
        std::printf("\nm_argv[%d]: %s", i, m_argv[i]);
    }
    std::fflush(stdout);
    logInfo("----------------");
    FileAndDirectoryNameFactory::setAppSuffix(std::string("-") + m_argv[1]);
    log->info("Have set app suffix to -{}", m_argv[1]);
    log->flush();
}

void VantrelExecutor::printSettingsTemplateHash() {
    char digest[SHAGenerator::DIGEST_TEXT_SIZE] = {};
    SHAGenerator::getInstance()->sha256_file("settings_template.json", digest);
    std::cout << digest << std::endl;
}

int VantrelExecutor::runExecutor() {
    setAppSuffixForVantrel();
    printSettingsTemplateHash();

    logInfo("Starting up settings.json validation for the vantrel..");
    if (!SettingsHelper::getInstance()->settingsValidation()) {
        auto log = LoggerUtils::getInstance()->logger();
        log->error("settings.json validation has failed! Please check your settings.json file.");
        log->flush();
        ShutdownEngine::instance()->triggerFailureShutdown();
        return 0;
    }
    logInfo("settings.json validation has been successfully completed.");

    ShutdownEngine* shutdown = ShutdownEngine::instance();
    while (!shutdown->inShutdown()) {
        shutdown->sleepWhileNotShutdownQuestioned(SUPERVISION_PERIOD_MICROS);
    }
    return 1;
}
