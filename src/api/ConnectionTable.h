#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/HttpServer.h"

// A connection as the table of connections sees it: something that can be told to end.
class Closable {
  public:
    virtual ~Closable() = default;
    virtual void closeSoon() = 0;
};

// Every open connection of the HTTP server, counted per client address. Admission decides
// whether a new connection may stay, and which waiting connection gives way when a bound is
// reached: the one that has waited longest for a request head.
class ConnectionTable {
  public:
    explicit ConnectionTable(const HttpServerLimits& limits) : m_limits(limits) {}

    // The id of the admitted connection; 0 when it is refused. A connection that gives way is
    // told to close (outside the table's lock).
    uint64_t admit(const std::string& address);
    void attach(uint64_t id, const std::shared_ptr<Closable>& connection);
    // A connection waits for a request head (and may give way) or works on a request.
    void setWaiting(uint64_t id, bool waiting);
    void remove(uint64_t id);
    size_t size() const;

  private:
    struct Entry {
        std::string address;
        std::weak_ptr<Closable> connection;
        bool waiting = false;
        uint64_t since = 0;
    };

    // Takes the connection (of that address, or of any) that has waited longest for a request
    // head out of the table; false when none waits.
    bool intern_evictOldestWaiting(const std::string* address,
                                   std::vector<std::shared_ptr<Closable>>& evicted);
    void intern_remove(uint64_t id);
    void intern_forgetAddressIfEmpty(const std::string& address);

    const HttpServerLimits m_limits;
    mutable std::mutex m_mutex;
    std::map<uint64_t, Entry> m_entries;
    std::map<std::string, size_t> m_perAddress;
    uint64_t m_nextId = 0;
    uint64_t m_clockTick = 0;
};
