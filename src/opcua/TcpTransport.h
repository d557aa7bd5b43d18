#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace opcua {

// What this side announces in its Hello message (OPC UA Part 6, 7.1.2.3).
struct TransportLimits {
    uint32_t receiveBufferSize = 65536;          // largest chunk accepted
    uint32_t sendBufferSize = 65536;             // largest chunk sent
    uint32_t maxMessageSize = 16 * 1024 * 1024;  // largest response body accepted
    uint32_t maxChunkCount = 0;                  // chunks per response; 0: no limit of its own
};

// The sizes both sides agreed on in Hello/Acknowledge.
struct NegotiatedLimits {
    uint32_t sendChunkSize = 0;     // largest chunk this side may send
    uint32_t receiveChunkSize = 0;  // largest chunk the server may send
    uint32_t maxRequestSize = 0;    // largest request body the server takes; 0: no limit
    uint32_t maxRequestChunks = 0;  // chunks per request the server takes; 0: no limit
};

// A UA TCP connection (OPC UA Part 6, 7.1): a TCP socket with Hello/Acknowledge, then whole
// message chunks in both directions. Every wait has a deadline; a closed socket, a missed
// deadline, an Error message from the server or a malformed header raise DisconnectError and
// close the socket. Not thread-safe except for interrupt().
//
// Receiving is one blocking recv() per read of the socket, without a poll() before it: the
// socket's receive timeout is a short slice after which the deadline and the interruption are
// looked at again, so an interruption ends a wait within that slice.
class TcpTransport {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TcpTransport(const TransportLimits& limits = {});
    ~TcpTransport();
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    void open(const std::string& host, uint16_t port, const std::string& endpointUrl,
              Clock::time_point deadline);
    void close();
    bool isOpen() const { return m_socket >= 0; }

    void send(std::string_view bytes, Clock::time_point deadline);
    // The next complete message chunk, header included; the view is valid until the next
    // receive() or close(). An interruptible wait also ends with BadRequestInterrupted once
    // interrupt() was called (until resetInterrupt()).
    std::string_view receive(Clock::time_point deadline, bool interruptible = false);

    // The longest a blocked receive goes without looking at its deadline and interruption.
    static constexpr std::chrono::milliseconds RECEIVE_SLICE{20};

    void interrupt() noexcept;
    void resetInterrupt() noexcept;

    const NegotiatedLimits& negotiated() const { return m_negotiated; }
    const TransportLimits& limits() const { return m_limits; }

  private:
    void intern_connectSocket(const std::string& host, uint16_t port, Clock::time_point deadline);
    void intern_helloAcknowledge(const std::string& endpointUrl, Clock::time_point deadline);
    void intern_waitWritable(Clock::time_point deadline);
    void intern_fill(std::size_t bytes, Clock::time_point deadline, bool interruptible);
    [[noreturn]] void intern_fail(uint32_t code, const std::string& what);

    TransportLimits m_limits;
    NegotiatedLimits m_negotiated;
    int m_socket = -1;
    std::atomic<bool> m_interrupted{false};
    // Received bytes not yet handed out lie in m_inbox[m_inboxStart, m_inboxEnd); the buffer only
    // grows (to about a chunk plus one read), so reads do not clear memory each time.
    std::string m_inbox;
    std::size_t m_inboxStart = 0;
    std::size_t m_inboxEnd = 0;
};

}  // namespace opcua
