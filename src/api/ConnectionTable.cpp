/*
 * Tracks the HTTP server's connections under one mutex. admit reserves an id and counts the
 * address, attach records a weak reference to the session, setWaiting stamps when waiting for a
 * head began, and remove drops the entry. "Oldest" means the smallest stamp from the m_clockTick
 * counter, not wall time. Connections chosen to give way are gathered while the lock is held and
 * told to close only after it is released.
 */
#include "api/ConnectionTable.h"

// The per-address bound is checked first, and it evicts only within that address. The global bound
// is checked second, and it may evict any waiting connection. Example: with
// maxConnectionsPerAddress 2 and two entries from this address, one of them waiting, that one is
// evicted, which also frees a global slot.
uint64_t ConnectionTable::admit(const std::string& address) {
    std::vector<std::shared_ptr<Closable>> evicted;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] inserts a zero count for an address not seen before, so both refusal paths
        // forget it again.
        if (m_perAddress[address] >= m_limits.maxConnectionsPerAddress &&
            !intern_evictOldestWaiting(&address, evicted)) {
            intern_forgetAddressIfEmpty(address);
            return 0;
        }
        if (m_entries.size() >= m_limits.maxConnections &&
            !intern_evictOldestWaiting(nullptr, evicted)) {
            intern_forgetAddressIfEmpty(address);
            return 0;
        }
        // Pre-increment makes the first id 1, which keeps 0 free to mean refusal.
        id = ++m_nextId;
        m_entries[id] = Entry{address, {}, false, m_clockTick++};
        ++m_perAddress[address];
    }
    // `evicted` holds strong references until the function returns, after the lock is gone. A
    // session whose last reference ends here runs its destructor, which calls remove, without the
    // mutex already held.
    for (const auto& connection : evicted) {
        connection->closeSoon();
    }
    return id;
}

// An id already evicted before its session attached is ignored.
void ConnectionTable::attach(uint64_t id, const std::shared_ptr<Closable>& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(id);
    if (it != m_entries.end()) {
        it->second.connection = connection;
    }
}

void ConnectionTable::setWaiting(uint64_t id, bool waiting) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(id);
    if (it != m_entries.end()) {
        it->second.waiting = waiting;
        // Only the start of waiting is stamped. `since` is read only for waiting entries.
        if (waiting) {
            it->second.since = m_clockTick++;
        }
    }
}

void ConnectionTable::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    intern_remove(id);
}

size_t ConnectionTable::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

// A linear scan of all entries. Stamps are unique because every one takes a fresh tick, so the
// choice is never a tie.
bool ConnectionTable::intern_evictOldestWaiting(const std::string* address,
                                                std::vector<std::shared_ptr<Closable>>& evicted) {
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (!it->second.waiting || (address != nullptr && it->second.address != *address)) {
            continue;
        }
        if (oldest == m_entries.end() || it->second.since < oldest->second.since) {
            oldest = it;
        }
    }
    if (oldest == m_entries.end()) {
        return false;
    }
    // An entry never attached, or whose session is gone, has nothing to close but is still
    // removed.
    if (auto connection = oldest->second.connection.lock()) {
        evicted.push_back(std::move(connection));
    }
    intern_remove(oldest->first);
    return true;
}

// An unknown id does nothing, so a session's destructor after an eviction removes nothing twice.
void ConnectionTable::intern_remove(uint64_t id) {
    const auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        return;
    }
    // Copied because erasing the entry destroys its string.
    const std::string address = it->second.address;
    m_entries.erase(it);
    --m_perAddress[address];
    intern_forgetAddressIfEmpty(address);
}

void ConnectionTable::intern_forgetAddressIfEmpty(const std::string& address) {
    const auto it = m_perAddress.find(address);
    if (it != m_perAddress.end() && it->second == 0) {
        m_perAddress.erase(it);
    }
}
