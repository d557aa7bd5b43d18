#include "frame/WorkerThread.h"

#include <stdexcept>

#include "frame/ShutdownEngine.h"

WorkerThread::WorkerThread(ShutdownEngine* shutdown) : m_shutdown(shutdown) {
    if (m_shutdown != nullptr) m_listener = m_shutdown->addWakeListener([this] { signalStop(); });
}

void WorkerThread::signalStop() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_condition.notify_all();
    m_stopDescriptor.signal();
}

WorkerThread::~WorkerThread() {
    stop();
    // Ended by its own loop: the thread is on its way out and nobody else can join it.
    if (m_thread.joinable()) m_thread.detach();
    if (m_shutdown != nullptr) m_shutdown->removeWakeListener(m_listener);
}

void WorkerThread::start(std::function<void()> loop) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable()) throw std::logic_error("the worker thread runs already");
    // The loop starts once m_thread is set: it may stop or ask for its own worker at once.
    m_thread = std::thread([this, loop = std::move(loop)] {
        { std::lock_guard<std::mutex> started(m_mutex); }
        loop();
    });
}

void WorkerThread::requestStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop.store(true);
    }
    signalStop();
}

void WorkerThread::stop() {
    requestStop();
    join();
}

void WorkerThread::join() {
    if (m_thread.joinable() && !onWorker()) m_thread.join();
}

bool WorkerThread::stopRequested() const {
    return m_stop.load() || (m_shutdown != nullptr && m_shutdown->inShutdown());
}

void WorkerThread::wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_condition.notify_all();
}

bool WorkerThread::waitFor(Clock::duration timeout) { return waitUntil(Clock::now() + timeout); }

bool WorkerThread::waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait_until(lock, deadline, [this] { return m_woken || stopRequested(); });
    m_woken = false;
    return !stopRequested();
}
