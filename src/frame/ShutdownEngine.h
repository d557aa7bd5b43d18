#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

// Holds the one shutdown flag of the process. Every long-running loop checks inShutdown() or
// sleeps through sleepWhileNotShutdownQuestioned(), which the trigger wakes at once, so one
// trigger stops the whole service.
class ShutdownEngine {
  public:
    // The process-wide engine. Its first creation also takes over SIGTERM (logged reaction).
    static ShutdownEngine* instance();

    // A separate engine, for tests; it does not touch any signal reaction.
    ShutdownEngine() = default;
    virtual ~ShutdownEngine() = default;
    ShutdownEngine(const ShutdownEngine&) = delete;
    ShutdownEngine& operator=(const ShutdownEngine&) = delete;

    // Orderly stop on request: the process ends with status 0.
    void triggerShutdown();
    // Stop caused by a failure: the process ends with status 1.
    void triggerFailureShutdown();

    bool inShutdown() const { return m_isInShutdown.load(); }
    int exitStatus() const { return m_failed.load() ? 1 : 0; }

    // Sleeps for the given microseconds or until shutdown, whichever comes first; with
    // alsoStopWhen, also until that is true once wakeSleepers() was called.
    void sleepWhileNotShutdownQuestioned(long durationMicros,
                                         const std::function<bool()>& alsoStopWhen = nullptr);
    // Wakes every sleeper to look at its alsoStopWhen again: for a component that has set a stop
    // flag of its own.
    void wakeSleepers();

    // Runs `wake` at the trigger, or at once when the trigger came before; for a waiter of its
    // own (a worker thread) that the trigger must end at once. `wake` must be quick and must not
    // call into the engine. The number returned removes it again; once removeWakeListener()
    // returns, the listener is not running and does not run any more.
    int addWakeListener(std::function<void()> wake);
    void removeWakeListener(int id);

  private:
    void intern_setFlag();

    std::atomic<bool> m_isInShutdown{false};
    std::atomic<bool> m_failed{false};
    std::mutex m_mutex;
    std::condition_variable m_cond_var;
    std::mutex m_listenerMutex;
    std::map<int, std::function<void()>> m_listeners;
    int m_nextListener = 0;
};

// SIGTERM reaction installed by the engine: logs the signal and triggers the shutdown.
void vantrel_signalHandler(int signum);
