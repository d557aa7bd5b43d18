#include "api/LoginThrottle.h"

#include <algorithm>

LoginThrottle::LoginThrottle(Clock clock) : m_clock(std::move(clock)) {}

std::chrono::seconds LoginThrottle::waitFor(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_records.find(address);
    if (it == m_records.end()) {
        return std::chrono::seconds(0);
    }
    const auto now = m_clock();
    if (it->second.blockedUntil <= now) {
        return std::chrono::seconds(0);
    }
    // Rounded up, so a client that waits as long as told is let in.
    const auto left = it->second.blockedUntil - now;
    return std::chrono::ceil<std::chrono::seconds>(left);
}

void LoginThrottle::recordFailure(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = m_clock();
    if (m_records.find(address) == m_records.end()) {
        intern_forgetOld(now);
    }
    Record& record = m_records[address];
    ++record.failures;
    record.lastFailure = now;
    if (record.failures >= FREE_FAILURES) {
        const size_t doublings = std::min<size_t>(record.failures - FREE_FAILURES, 16);
        const auto delay =
            std::min<std::chrono::seconds>(FIRST_DELAY * (1L << doublings), MAX_DELAY);
        record.blockedUntil = now + delay;
    }
}

void LoginThrottle::recordSuccess(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.erase(address);
}

void LoginThrottle::intern_forgetOld(std::chrono::steady_clock::time_point now) {
    std::erase_if(m_records, [now](const auto& entry) {
        return now - entry.second.lastFailure > FORGET_AFTER && entry.second.blockedUntil <= now;
    });
    while (m_records.size() >= MAX_ADDRESSES) {
        const auto oldest =
            std::min_element(m_records.begin(), m_records.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
        m_records.erase(oldest);
    }
}
