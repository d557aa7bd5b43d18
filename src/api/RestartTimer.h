#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "api/RouteTable.h"
#include "frame/WorkerThread.h"

class ShutdownEngine;

// The restart request (GET or POST /api/restartApp): the answer goes out at once, the shutdown
// follows a delay later on a thread of its own. When the timer is stopped before that, the
// shutdown is triggered then: an accepted restart is never lost.
class RestartTimer {
  public:
    RestartTimer(ShutdownEngine* shutdown, std::chrono::seconds delay);
    // Stops the timer (see stop()).
    ~RestartTimer();
    RestartTimer(const RestartTimer&) = delete;
    RestartTimer& operator=(const RestartTimer&) = delete;

    void addRoutes(RouteTable& routes, size_t bodyLimit);

    // Starts the delay unless a restart is pending already.
    void schedule();
    // Ends the delay of a pending restart at once (its shutdown is triggered now) and joins the
    // timer's thread.
    void stop();

  private:
    ShutdownEngine* const m_shutdown;
    const std::chrono::seconds m_delay;
    std::mutex m_mutex;
    bool m_pending = false;
    WorkerThread m_timer;
};
