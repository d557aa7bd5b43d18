/*
 * Serves the restart route and delays the shutdown it asks for: the handler answers OK, then
 * schedule() sets m_pending under m_mutex and starts m_timer with a task that waits m_delay before
 * calling triggerShutdown on the engine.
 */
#include "api/RestartTimer.h"

#include "api/HttpStatus.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"

RestartTimer::RestartTimer(ShutdownEngine* shutdown, std::chrono::seconds delay)
    : m_shutdown(shutdown), m_delay(delay) {}

RestartTimer::~RestartTimer() { stop(); }

void RestartTimer::addRoutes(RouteTable& routes, size_t bodyLimit) {
    for (const char* method : {"GET", "POST"}) {
        routes.add(method, "/api/restartApp", RouteTable::Access::CHANGE, bodyLimit,
                   RouteTable::Cost::BLOCKING, [this](const HttpRequest&, HttpResponse& response) {
                       serviceLogger()->info("Application recived restart request, will shutdown ");
                       response.status = httpstatus::OK;
                       schedule();
                   });
    }
}

void RestartTimer::schedule() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_pending is never cleared, so repeated requests start only the first task.
    if (m_pending) {
        return;
    }
    m_pending = true;
    m_timer.start([this] {
        m_timer.waitFor(m_delay);
        m_shutdown->triggerShutdown();
    });
}

void RestartTimer::stop() { m_timer.stop(); }
