#include "frame/ShutdownEngine.h"

#include <algorithm>
#include <chrono>
#include <csignal>

#include "frame/LoggerUtils.h"
#include "frame/SignalForwarder.h"

namespace {

// Deadlines are measured on the steady clock: a step of the wall clock (NTP correcting a
// device that booted with a wrong time) neither stretches nor cuts a sleep.
int64_t steadyMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr long MAX_WAIT_CHUNK_MICROS = 100000;

}  // namespace

ShutdownEngine* ShutdownEngine::instance() {
    static ShutdownEngine* const m_privateInstance = [] {
        auto* engine = new ShutdownEngine();
        SignalForwarder::instance().react(SIGTERM, vantrel_signalHandler);
        return engine;
    }();
    return m_privateInstance;
}

void ShutdownEngine::triggerShutdown() {
    auto log = LoggerUtils::getInstance()->logger();
    log->info("Shutdown is triggered");
    log->flush();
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
}

void ShutdownEngine::sleepWhileNotShutdownQuestioned(long durationMicros) {
    const int64_t deadline = steadyMicros() + durationMicros;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (durationMicros <= 0) {
        return;
    }
    int64_t remaining = durationMicros;
    while (true) {
        const int64_t chunk = std::min<int64_t>(remaining, MAX_WAIT_CHUNK_MICROS);
        if (m_isInShutdown.load()) {
            return;
        }
        m_cond_var.wait_for(lock, std::chrono::microseconds(chunk),
                            [this] { return m_isInShutdown.load(); });
        remaining = deadline - steadyMicros();
        if (remaining <= 0 || m_isInShutdown.load()) {
            return;
        }
    }
}

void vantrel_signalHandler(int signum) {
    auto log = LoggerUtils::getInstance()->logger();
    log->info("Interrupt signal {} received", signum);
    log->flush();
    ShutdownEngine::instance()->triggerShutdown();
}
