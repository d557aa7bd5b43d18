#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The client library's own account of its connection attempts. Why a TLS handshake failed (the
// alert, the host name check) and what the broker answered to the CONNECT, the library tells
// only in its trace, which is one for the whole process. This keeps the trace lines about
// connecting, each with the broker address of the attempt it belongs to, so that a writer can
// read those of its own attempt when it fails.
class MqttClientTrace {
  public:
    // The process-wide one; the first call hands the library's trace to it.
    static MqttClientTrace& instance();

    MqttClientTrace() = default;
    MqttClientTrace(const MqttClientTrace&) = delete;
    MqttClientTrace& operator=(const MqttClientTrace&) = delete;

    // Where the trace stands now; an attempt started after this reads its lines from here on.
    uint64_t mark() const;
    // The kept lines after the mark that belong to attempts on `address` (a URI such as
    // "ssl://host:8883"), without the CONNECT and CONNACK lines of other clients.
    std::vector<std::string> linesSince(uint64_t mark, const std::string& address,
                                        const std::string& clientId) const;
    // One line of the library's trace; lines that say nothing about connecting are dropped.
    void add(const std::string& line);

  private:
    struct Line {
        uint64_t number;
        std::string server;  // "host:port" of the attempt
        std::string text;
    };

    mutable std::mutex m_mutex;
    std::deque<Line> m_lines;
    uint64_t m_count = 0;
    std::string m_server;  // the attempt the next lines belong to
};
