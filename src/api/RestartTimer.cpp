#include "api/RestartTimer.h"

#include "api/ApiLog.h"
#include "api/HttpStatus.h"
#include "frame/ShutdownEngine.h"

RestartTimer::RestartTimer(ShutdownEngine* shutdown, std::chrono::seconds delay)
    : m_shutdown(shutdown), m_delay(delay) {}

RestartTimer::~RestartTimer() { stop(); }

void RestartTimer::addRoutes(RouteTable& routes, size_t bodyLimit) {
    for (const char* method : {"GET", "POST"}) {
        routes.add(method, "/api/restartApp", RouteTable::Access::CHANGE, bodyLimit,
                   RouteTable::Cost::BLOCKING, [this](const HttpRequest&, HttpResponse& response) {
                       apilog::info("Application recived restart request, will shutdown ");
                       response.status = httpstatus::OK;
                       schedule();
                   });
    }
}

void RestartTimer::schedule() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending) {
        return;
    }
    m_pending = true;
    m_thread = std::thread([this] {
        {
            std::unique_lock<std::mutex> timerLock(m_mutex);
            m_wake.wait_for(timerLock, m_delay, [this] { return m_stopping; });
        }
        m_shutdown->triggerShutdown();
    });
}

void RestartTimer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}
