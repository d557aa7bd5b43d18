#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Slows down password guessing per client address. After FREE_FAILURES wrong logins in a row an
// address must wait before its next attempt: FIRST_DELAY, doubled with every further failure up
// to MAX_DELAY. A successful login forgets the address. The table is bounded: beyond
// MAX_ADDRESSES the address that failed longest ago is forgotten.
class LoginThrottle {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr size_t FREE_FAILURES = 5;
    static constexpr std::chrono::seconds FIRST_DELAY{1};
    static constexpr std::chrono::seconds MAX_DELAY{60};
    static constexpr std::chrono::minutes FORGET_AFTER{15};
    static constexpr size_t MAX_ADDRESSES = 4096;

    explicit LoginThrottle(Clock clock = std::chrono::steady_clock::now);

    // How long the address must still wait before a login attempt is looked at; zero when it
    // may try now.
    std::chrono::seconds waitFor(const std::string& address);
    void recordFailure(const std::string& address);
    void recordSuccess(const std::string& address);

  private:
    struct Record {
        size_t failures = 0;
        std::chrono::steady_clock::time_point lastFailure;
        std::chrono::steady_clock::time_point blockedUntil;
    };
    void intern_forgetOld(std::chrono::steady_clock::time_point now);

    const Clock m_clock;
    std::mutex m_mutex;
    std::map<std::string, Record> m_records;
};
