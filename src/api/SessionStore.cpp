/*
 * Issues session tokens and checks them: open() hex-encodes random bytes, keys the map by the
 * token's SHA-256 digest with the clock time of last use, and returns the token itself; use() and
 * end() hash a presented token to look it up. All map access happens under m_mutex, while hashing
 * and clock reads happen before the lock is taken. bindTo() clears the map when the credential tag
 * changes.
 */
#include "api/SessionStore.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "frame/SHAGenerator.h"

namespace {

std::string toHex(const unsigned char* bytes, size_t length) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        // High nibble, then low nibble, in lowercase: byte 0xA3 becomes "a3", so 32 bytes give a
        // 64-character token.
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

SessionStore::SessionStore(std::chrono::seconds idleLimit, Clock clock)
    : m_idleLimit(idleLimit), m_clock(std::move(clock)) {}

std::string SessionStore::open() {
    std::array<unsigned char, TOKEN_BYTES> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return "";
    }
    const std::string token = toHex(bytes.data(), bytes.size());
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expired sessions go first, so a live session is evicted only when all 64 slots hold live
    // ones.
    intern_dropExpired(now);
    if (m_lastUseByDigest.size() >= MAX_SESSIONS) {
        const auto oldest =
            std::min_element(m_lastUseByDigest.begin(), m_lastUseByDigest.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        m_lastUseByDigest.erase(oldest);
    }
    m_lastUseByDigest[SHAGenerator::sha256_text(token)] = now;
    return token;
}

bool SessionStore::use(const std::string& token) {
    if (token.empty()) {
        return false;
    }
    const std::string digest = SHAGenerator::sha256_text(token);
    const auto now = m_clock();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_lastUseByDigest.find(digest);
    if (found == m_lastUseByDigest.end()) {
        return false;
    }
    // An age exactly equal to the idle limit already counts as expired.
    if (now - found->second >= m_idleLimit) {
        m_lastUseByDigest.erase(found);
        return false;
    }
    found->second = now;
    return true;
}

bool SessionStore::end(const std::string& token) {
    if (token.empty()) {
        return false;
    }
    const std::string digest = SHAGenerator::sha256_text(token);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastUseByDigest.erase(digest) > 0;
}

void SessionStore::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastUseByDigest.clear();
}

size_t SessionStore::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastUseByDigest.size();
}

void SessionStore::intern_dropExpired(std::chrono::steady_clock::time_point now) {
    std::erase_if(m_lastUseByDigest,
                  [&](const auto& entry) { return now - entry.second >= m_idleLimit; });
}

void SessionStore::bindTo(const std::string& credentialTag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first call only records the tag, so sessions opened before any binding survive it; a
    // repeated tag changes nothing.
    if (m_bound && m_credentialTag == credentialTag) {
        return;
    }
    if (m_bound) {
        m_lastUseByDigest.clear();
    }
    m_credentialTag = credentialTag;
    m_bound = true;
}
