#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "app/CommandLine.h"
#include "app/VantrelExecutor.h"
#include "frame/FileAndDirectoryNameFactory.h"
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

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    return signals;
}

// Until their handlers are installed, these signals wait as pending instead of ending the
// process: a stop at any moment of the start is an orderly stop.
void blockStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Once the handlers are installed the main thread takes the signals again (a pending one is
// delivered now); threads started from here on inherit the open mask. The kernel prefers the
// main thread for a signal sent to the process, so helper threads of the runtime never see it.
void unblockStopSignals() {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// Returns the exit status when the command line asks for something other than a run.
int answerCommandLine(const CommandLine& commandLine, const char* program) {
    switch (commandLine.action) {
        case CommandLine::Action::HELP:
            std::cout << CommandLine::usage(program);
            return 0;
        case CommandLine::Action::VERSION:
            std::cout << CommandLine::versionLine(
                             FileAndDirectoryNameFactory::getHelperFolderPath() + "/version.json")
                      << std::endl;
            return 0;
        case CommandLine::Action::USAGE_ERROR:
            std::cerr << program << ": " << commandLine.error << "\n\n"
                      << CommandLine::usage(program);
            return 2;
        case CommandLine::Action::RUN:
            break;
    }
    return -1;
}

int run(int argc, char** argv, PidFile& pid) {
    SettingsHelper::getInstance()->loadSettingsVersion();

    SignalForwarder& signals = SignalForwarder::instance();
    signals.react(SIGPIPE, handler);
    signals.react(SIGINT, signalHandler);
    signals.react(SIGTERM, signalHandler);
    unblockStopSignals();

    pid.createPID();
    {
        VantrelExecutor executor(argc, argv);
        executor.runExecutor();
        pid.clearPID();
        serviceLogger()->info("Logging ends..");
        serviceLogger()->info("Application has been closed.");
    }
    // The status logging thread ends with the shutdown; it is joined before the process ends.
    StatusEngineLogger::releasInstance();

    const int status = ShutdownEngine::instance()->exitStatus();
    signals.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Two allocator arenas for all threads instead of one per thread: with a few dozen threads
    // handing megabytes of samples and messages to each other, per-thread arenas each keep their
    // own free memory (15 of 67 MB resident with two sources of 5000 channels).
    ::mallopt(M_ARENA_MAX, 2);
    blockStopSignals();
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "vantrel";
    const CommandLine commandLine = CommandLine::parse(argc, argv);
    if (const int status = answerCommandLine(commandLine, program); status >= 0) {
        return status;
    }

    // Before anything resolves a file name: the instance's settings, description, helper copy
    // and PID file carry its name from the start, and so does the logger name of its lines in
    // the one service log that all instances share.
    FileAndDirectoryNameFactory::setAppSuffix(commandLine.appSuffix());

    try {
        LoggerUtils::getInstance();
    } catch (const std::exception& e) {
        std::cerr << "The service log could not be created: " << e.what() << std::endl;
        return 1;
    }
    serviceLogger()->info("Application has been started..");
    serviceLogger()->info("Application Name is : {}", program);

    PidFile pid;
    try {
        return run(argc, argv, pid);
    } catch (const std::exception& e) {
        serviceLogger()->critical("The service stops after an unexpected error: {}", e.what());
    } catch (...) {
        serviceLogger()->critical("The service stops after an unexpected error of unknown kind");
    }
    // Threads of the service may still run: end the process without running the destructors
    // of objects they use.
    if (!pid.path().empty()) {
        pid.clearPID();
    }
    std::fflush(stdout);
    std::_Exit(1);
}
