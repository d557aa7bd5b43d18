#include <csignal>
#include <exception>
#include <iostream>

#include "app/VantrelExecutor.h"
#include "frame/LoggerUtils.h"
#include "frame/PidFile.h"
#include "frame/ShutdownEngine.h"
#include "frame/SignalForwarder.h"
#include "settings/SettingsHelper.h"
#include "status/StatusEngineLogger.h"

namespace {

// The reactions run on the signal-forwarding thread, never in signal context.
void handler(int) { std::cout << "Caught SIGPIPE" << std::endl; }

void signalHandler(int signum) {
    std::cout << "Interrupt signal (" << signum << ") received." << std::endl;
    ShutdownEngine::instance()->triggerShutdown();
}

void logInfo(const char* text) {
    auto log = LoggerUtils::getInstance()->logger();
    log->info(text);
    log->flush();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        LoggerUtils::getInstance();
    } catch (const std::exception& e) {
        std::cerr << "The service log could not be created: " << e.what() << std::endl;
        return 1;
    }
    logInfo("Application has been started..");
    auto log = LoggerUtils::getInstance()->logger();
    log->info("Application Name is : {}", argv[0]);
    log->flush();

    SettingsHelper::getInstance()->loadSettingsVersion();

    SignalForwarder& signals = SignalForwarder::instance();
    signals.react(SIGPIPE, handler);
    signals.react(SIGINT, signalHandler);
    signals.react(SIGTERM, signalHandler);

    PidFile pid;
    pid.createPID();

    {
        VantrelExecutor executor(argc, argv);
        executor.runExecutor();
        pid.clearPID();
        logInfo("Logging ends..");
        log->flush();
        logInfo("Application has been closed.");
    }
    // The status logging thread ends with the shutdown; it is joined before the process ends.
    StatusEngineLogger::releasInstance();

    const int status = ShutdownEngine::instance()->exitStatus();
    signals.stop();
    return status;
}
