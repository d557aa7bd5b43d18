#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// The sessions that a successful login opens. A session is a random token (from OpenSSL's
// RAND_bytes) that ends after a time without use. Only a digest of each token is kept, so a
// lookup reveals nothing about stored tokens through its timing. The number of sessions is
// bounded: a new one beyond the bound replaces the one used longest ago.
class SessionStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr size_t MAX_SESSIONS = 64;
    static constexpr size_t TOKEN_BYTES = 32;
    static constexpr std::chrono::minutes DEFAULT_IDLE_LIMIT{30};

    explicit SessionStore(std::chrono::seconds idleLimit = DEFAULT_IDLE_LIMIT,
                          Clock clock = std::chrono::steady_clock::now);

    // Opens a session and returns its token (hexadecimal); "" when no random bytes could be
    // had, and then no session is opened.
    std::string open();
    // True when the token belongs to a session used within the idle limit; the use counts.
    // An expired session is dropped.
    bool use(const std::string& token);
    // Ends the session of the token (a logout); false when there was none.
    bool end(const std::string& token);
    // Ends every session (after a password change).
    void clear();
    // Sessions belong to the credentials they were opened with: when the tag (the stored
    // password hash) differs from the one seen last, every session ends.
    void bindTo(const std::string& credentialTag);
    size_t size() const;
    std::chrono::seconds idleLimit() const { return m_idleLimit; }

  private:
    void intern_dropExpired(std::chrono::steady_clock::time_point now);

    const std::chrono::seconds m_idleLimit;
    const Clock m_clock;
    mutable std::mutex m_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_lastUseByDigest;
    std::string m_credentialTag;
    bool m_bound = false;
};
