#include "output/MqttClientTrace.h"

#include <MQTTAsync.h>

#include <atomic>

namespace {

// Lines kept at most; an attempt writes about a dozen.
constexpr size_t MAX_LINES = 512;

constexpr const char* ATTEMPT_START = "Connecting to serverURI ";
constexpr const char* ATTEMPT_START_END = " with MQTT version";

// What marks a line as one about connecting.
constexpr const char* CONNECTING_MARKERS[] = {
    ATTEMPT_START,     "SSL handshake started", "SSL connect:", "SSL alert ",
    "X509_check_host", " -> CONNECT ",          " <- CONNACK "};

// Set before the library may call back, and never taken away: the library's threads may trace
// until the process ends.
std::atomic<MqttClientTrace*> g_trace{nullptr};

void onTraceLine(enum MQTTASYNC_TRACE_LEVELS, char* message) {
    if (MqttClientTrace* trace = g_trace.load(); trace != nullptr && message != nullptr) {
        trace->add(message);
    }
}

std::string withoutScheme(const std::string& address) {
    const size_t scheme = address.find("://");
    return scheme == std::string::npos ? address : address.substr(scheme + 3);
}

}  // namespace

MqttClientTrace& MqttClientTrace::instance() {
    static MqttClientTrace* const trace = [] {
        auto* created = new MqttClientTrace();
        g_trace = created;
        MQTTAsync_setTraceCallback(&onTraceLine);
        // The protocol level tells the TLS alerts, the host name check and the CONNACK; the
        // levels below it trace every function call of the library.
        MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
        return created;
    }();
    return *trace;
}

uint64_t MqttClientTrace::mark() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

void MqttClientTrace::add(const std::string& line) {
    bool connecting = false;
    for (const char* marker : CONNECTING_MARKERS) {
        connecting = connecting || line.find(marker) != std::string::npos;
    }
    if (!connecting) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const size_t start = line.find(ATTEMPT_START); start != std::string::npos) {
        const size_t from = start + std::char_traits<char>::length(ATTEMPT_START);
        m_server = line.substr(from, line.find(ATTEMPT_START_END, from) - from);
    }
    m_lines.push_back({++m_count, m_server, line});
    if (m_lines.size() > MAX_LINES) m_lines.pop_front();
}

std::vector<std::string> MqttClientTrace::linesSince(uint64_t mark, const std::string& address,
                                                     const std::string& clientId) const {
    const std::string server = withoutScheme(address);
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Line& line : m_lines) {
        if (line.number <= mark || line.server != server) continue;
        const bool packet = line.text.find(" -> CONNECT ") != std::string::npos ||
                            line.text.find(" <- CONNACK ") != std::string::npos;
        if (packet && line.text.find(" " + clientId + " ") == std::string::npos) continue;
        lines.push_back(line.text);
    }
    return lines;
}
