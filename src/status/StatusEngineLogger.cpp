#include "status/StatusEngineLogger.h"

#include <algorithm>
#include <utility>

#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "frame/StatusProvider.h"

namespace {

std::mutex& instanceMutex() {
    static std::mutex m_staticMutexForSingletonInstance;
    return m_staticMutexForSingletonInstance;
}

}  // namespace

StatusEngineLogger* StatusEngineLogger::m_innerInstance = nullptr;

StatusEngineLogger* StatusEngineLogger::getInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex());
    if (m_innerInstance == nullptr) {
        m_innerInstance = new StatusEngineLogger();
    }
    return m_innerInstance;
}

void StatusEngineLogger::releasInstance() {
    StatusEngineLogger* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        engine = std::exchange(m_innerInstance, nullptr);
    }
    delete engine;
}

StatusEngineLogger::StatusEngineLogger(ShutdownEngine* shutdown,
                                       std::chrono::microseconds initialDelay,
                                       std::chrono::microseconds period)
    : m_shutdown(shutdown != nullptr ? shutdown : ShutdownEngine::instance()),
      m_initialDelay(initialDelay),
      m_period(period),
      m_worker(m_shutdown) {
    serviceLogger()->info("StatusEngineLogger is initialized");
    m_worker.start([this] { run(); });
}

StatusEngineLogger::~StatusEngineLogger() {
    m_worker.stop();
    for (StatusProvider* provider : tmpStatusProviders) {
        delete provider;
    }
}

void StatusEngineLogger::registerStatusProvider(StatusProvider* provider) {
    std::lock_guard<std::mutex> lock(statusProvidersLocker);
    perStatusProviders.push_back(provider);
    serviceLogger()->info("Adding new permanent StatusProvider for logging status engine.");
}

void StatusEngineLogger::registerStatusProviderOnce(StatusProvider* provider) {
    std::lock_guard<std::mutex> lock(statusProvidersLocker);
    tmpStatusProviders.push_back(provider);
    serviceLogger()->info("Adding new temporary StatusProvider for logging status engine.");
}

bool StatusEngineLogger::unRegisterStatusProvider(StatusProvider* provider) {
    if (provider == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(statusProvidersLocker);
    if (std::erase(perStatusProviders, provider) == 0) {
        serviceLogger()->info("Status provider with name: {} is not exist.\n", provider->name());
        return false;
    }
    return true;
}

void StatusEngineLogger::run() {
    serviceLogger()->info(
        "Starting up the status logging engine - going to sleep for 5 seconds to let the system "
        "come up first");
    sleepUnlessStopped(m_initialDelay);
    serviceLogger()->info("Initializing status log sources");
    while (!stopQuestioned()) {
        serviceLogger()->info("--------- Pushing status logs from here ------");
        {
            std::lock_guard<std::mutex> lock(statusProvidersLocker);
            intern_logPass(perStatusProviders, false);
        }
        {
            std::lock_guard<std::mutex> lock(statusProvidersLocker);
            // Providers left over by an interrupted pass are dropped without being deleted.
            intern_logPass(tmpStatusProviders, true);
            tmpStatusProviders.clear();
        }
        serviceLogger()->info("--------- Pushing status logs ends above -----");
        sleepUnlessStopped(m_period);
    }
    serviceLogger()->info("Got signal to quit; freeing log source instances");
    serviceLogger()->info("Freed status source instances; quitting");
}

void StatusEngineLogger::intern_logPass(const std::vector<StatusProvider*>& providers,
                                        bool deleteAfterLogging) {
    for (StatusProvider* provider : providers) {
        if (provider != nullptr) {
            const std::string status = provider->status();
            serviceLogger()->info("Got the following input from module {} : \r\n {}",
                                  provider->name(), status);
            if (deleteAfterLogging) {
                delete provider;
            }
        }
        if (stopQuestioned()) {
            serviceLogger()->info("Interrupting status logs because of app shutdown");
            return;
        }
    }
}

bool StatusEngineLogger::stopQuestioned() const { return m_worker.stopRequested(); }

void StatusEngineLogger::sleepUnlessStopped(std::chrono::microseconds duration) {
    m_worker.waitFor(duration);
}
