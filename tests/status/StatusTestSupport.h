#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/LoggerUtils.h"
#include "frame/StatusProvider.h"
#include "support/TempDir.h"

namespace statustest {

// Long enough never to be reached unless something is broken.
constexpr auto EVENT_DEADLINE = std::chrono::seconds(20);

// What the fake providers went through, for tests that wait on the logging thread.
class ProviderEvents {
  public:
    void statusAsked(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_asked[name];
        m_changed.notify_all();
    }
    void deleted(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deleted.insert(name);
        m_changed.notify_all();
    }
    int statusCount(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked[name];
    }
    bool isDeleted(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deleted.count(name) > 0;
    }
    bool waitForStatusCount(const std::string& name, int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_DEADLINE, [&] { return m_asked[name] >= count; });
    }
    bool waitForDeletion(const std::string& name) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_DEADLINE, [&] { return m_deleted.count(name) > 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_asked;
    std::set<std::string> m_deleted;
};

// A provider with a fixed name and status text. It reports to the events when asked and when
// deleted; onStatus, set before registration, runs inside every status() call.
class FakeProvider : public StatusProvider {
  public:
    FakeProvider(std::string name, std::string status, ProviderEvents* events = nullptr)
        : m_name(std::move(name)), m_status(std::move(status)), m_events(events) {}
    ~FakeProvider() override {
        if (m_events != nullptr) {
            m_events->deleted(m_name);
        }
    }

    std::string name() override { return m_name; }
    std::string status() override {
        if (m_events != nullptr) {
            m_events->statusAsked(m_name);
        }
        if (onStatus) {
            onStatus();
        }
        return m_status;
    }

    std::function<void()> onStatus;

  private:
    const std::string m_name;
    const std::string m_status;
    ProviderEvents* const m_events;
};

// The part of the service log written since the object was created.
class LogTail {
  public:
    LogTail() : m_offset(readAll().size()) {}

    std::string text() const { return readAll().substr(m_offset); }

    size_t count(const std::string& needle) const {
        const std::string log = text();
        size_t found = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++found;
        }
        return found;
    }

    // Waits until the needle shows up in the new part of the log.
    bool waitFor(const std::string& needle) const {
        const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
        while (text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    static std::string readAll() {
        return testsupport::readFile(LoggerUtils::getInstance()->filePath());
    }

    const size_t m_offset;
};

}  // namespace statustest
