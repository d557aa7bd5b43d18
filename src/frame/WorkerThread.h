#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "frame/StopDescriptor.h"

class ShutdownEngine;

// One worker thread and the stop of it: the owner starts it with the loop to run, the loop asks
// stopRequested() and waits through waitFor()/waitUntil(), which a stop, a shutdown of the given
// engine or a wake() end at once. stop() and the destructor ask the loop to end and join it.
class WorkerThread {
  public:
    using Clock = std::chrono::steady_clock;

    // `shutdown`: the engine whose trigger also stops the worker; null: only stop() does.
    explicit WorkerThread(ShutdownEngine* shutdown = nullptr);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts `loop` on a new thread; a worker runs at most once.
    void start(std::function<void()> loop);
    // Asks the loop to end, without waiting for it; from any thread.
    void requestStop();
    // Asks the loop to end and joins it; from the worker itself it only asks.
    void stop();
    // Waits until the loop has ended by itself (after a requestStop() or a shutdown).
    void join();
    bool stopRequested() const;
    // Ends the current or the next wait early, once: there is work.
    void wake();
    // Wait for a time, until a wake() or until a stop; true unless a stop was requested.
    bool waitFor(Clock::duration timeout);
    bool waitUntil(Clock::time_point deadline);
    // A descriptor that becomes readable at the stop (and stays so), for a wait in poll(2)
    // beside other descriptors; -1 when the system had none to give.
    int stopDescriptor() const { return m_stopDescriptor.get(); }
    bool started() const { return m_thread.joinable(); }
    bool onWorker() const { return std::this_thread::get_id() == m_thread.get_id(); }

  private:
    void signalStop();

    ShutdownEngine* const m_shutdown;
    StopDescriptor m_stopDescriptor;
    int m_listener = -1;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_stop{false};
    bool m_woken = false;
    std::thread m_thread;
};
