#include "frame/ShutdownEngine.h"

#include <algorithm>
#include <chrono>
#include <csignal>

#include "frame/LoggerUtils.h"
#include "frame/SignalForwarder.h"

ShutdownEngine* ShutdownEngine::instance() {
    static ShutdownEngine* const m_privateInstance = [] {
        auto* engine = new ShutdownEngine();
        SignalForwarder::instance().react(SIGTERM, vantrel_signalHandler);
        return engine;
    }();
    return m_privateInstance;
}

void ShutdownEngine::triggerShutdown() {
    serviceLogger()->info("Shutdown is triggered");
    intern_setFlag();
}

void ShutdownEngine::triggerFailureShutdown() {
    m_failed.store(true);
    triggerShutdown();
}

void ShutdownEngine::intern_setFlag() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_isInShutdown.store(true);
    }
    m_cond_var.notify_all();
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    for (const auto& [id, wake] : m_listeners) wake();
}

int ShutdownEngine::addWakeListener(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    const int id = m_nextListener++;
    if (m_isInShutdown.load()) wake();
    m_listeners.emplace(id, std::move(wake));
    return id;
}

void ShutdownEngine::removeWakeListener(int id) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_listeners.erase(id);
}

void ShutdownEngine::sleepWhileNotShutdownQuestioned(long durationMicros,
                                                     const std::function<bool()>& alsoStopWhen) {
    if (durationMicros <= 0) {
        return;
    }
    // The deadline is on the steady clock: a step of the wall clock (NTP correcting a device
    // that booted with a wrong time) neither stretches nor cuts a sleep.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(durationMicros);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond_var.wait_until(
        lock, deadline, [&] { return m_isInShutdown.load() || (alsoStopWhen && alsoStopWhen()); });
}

void ShutdownEngine::wakeSleepers() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond_var.notify_all();
}

void vantrel_signalHandler(int signum) {
    serviceLogger()->info("Interrupt signal {} received", signum);
    ShutdownEngine::instance()->triggerShutdown();
}
