#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/WorkerThread.h"
#include "status/StatusEngineFather.h"

class ShutdownEngine;
class StatusProvider;

// Writes the status of every registered provider into the service log, in passes on a thread of
// its own: the first pass shortly after start, then one every ten minutes, until shutdown.
// A permanent provider is logged in every pass and stays owned by whoever registered it; a
// temporary provider is logged once, in the next pass, and then deleted by the engine.
//
// A pass holds statusProvidersLocker while it calls the providers, so a slow status() (a
// command provider runs a shell command) delays registrations until the pass ends.
class StatusEngineLogger : public StatusEngineFather {
  public:
    static constexpr std::chrono::microseconds DEFAULT_INITIAL_DELAY = std::chrono::seconds(5);
    static constexpr std::chrono::microseconds DEFAULT_PERIOD = std::chrono::seconds(600);

    // The process-wide engine with the default timing, created (and its thread started) on
    // first use.
    static StatusEngineLogger* getInstance();
    // Stops and destroys the process-wide engine; the service itself never calls this.
    static void releasInstance();

    // Starts the logging thread. It obeys the given shutdown engine (null: the process one),
    // waits initialDelay before the first pass and period between passes.
    explicit StatusEngineLogger(ShutdownEngine* shutdown = nullptr,
                                std::chrono::microseconds initialDelay = DEFAULT_INITIAL_DELAY,
                                std::chrono::microseconds period = DEFAULT_PERIOD);
    // Asks the thread to stop, as a shutdown would but for this engine only, and joins it.
    // Temporary providers that were never logged are deleted.
    ~StatusEngineLogger() override;

    void registerStatusProvider(StatusProvider* provider) override;
    // The engine takes ownership of the provider.
    void registerStatusProviderOnce(StatusProvider* provider) override;
    // Searches the permanent list only.
    bool unRegisterStatusProvider(StatusProvider* provider) override;
    // The body of the logging thread.
    void run() override;

  private:
    bool stopQuestioned() const;
    // Sleeps for the duration unless a stop or the shutdown comes first.
    void sleepUnlessStopped(std::chrono::microseconds duration);
    // Logs every non-null provider of the list, deleting each one afterwards when asked to;
    // ends early on a stop. Expects statusProvidersLocker held.
    void intern_logPass(const std::vector<StatusProvider*>& providers, bool deleteAfterLogging);

    static StatusEngineLogger* m_innerInstance;

    ShutdownEngine* const m_shutdown;
    const std::chrono::microseconds m_initialDelay;
    const std::chrono::microseconds m_period;

    std::mutex statusProvidersLocker;
    std::vector<StatusProvider*> perStatusProviders;  // not owned
    std::vector<StatusProvider*> tmpStatusProviders;  // owned

    // Declared last: the thread starts once everything above exists.
    WorkerThread m_worker;
};
