#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "opcua/ChunkAssembler.h"
#include "opcua/TcpTransport.h"

namespace opcua {

struct ChannelSettings {
    TransportLimits limits;
    std::chrono::milliseconds requestTimeout{5000};
    uint32_t requestedLifetimeMs = 600000;
};

// A secure channel with security policy None (OPC UA Part 6, 6.7) over one UA TCP connection.
// open() issues the channel; a background thread renews its token at 75 % of the lifetime the
// server granted, so an idle channel lives for days; close() sends CloseSecureChannel. Requests
// are serialised: one is on the wire at a time and the renewal waits its turn.
class SecureChannel {
  public:
    struct Response {
        uint32_t typeId = 0;  // numeric id of the response's binary encoding
        std::string body;     // the response after its type id
    };

    explicit SecureChannel(const ChannelSettings& settings = {});
    ~SecureChannel();
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    void open(const std::string& host, uint16_t port, const std::string& endpointUrl);
    // Ends the renewal, sends CloseSecureChannel when the connection is still usable and closes
    // the socket. Never throws.
    void close() noexcept;
    bool isOpen() const;

    // Sends one service request (the body after its type id) and waits for the response with
    // the same request id, at most the request timeout. A ServiceFault becomes a
    // StatusCodeError (a DisconnectError for codes that mean a lost session or channel).
    Response request(uint32_t requestTypeId, const std::string& body);

    // Ends the background renewal without waiting for a pending exchange and joins its thread.
    void stopRenewal() noexcept;

    uint32_t nextRequestHandle() { return ++m_requestHandle; }
    std::chrono::milliseconds requestTimeout() const { return m_settings.requestTimeout; }
    uint32_t channelId() const { return m_channelId; }
    uint32_t tokenId() const { return m_tokenId.load(); }
    uint32_t revisedLifetimeMs() const { return m_lifetimeMs.load(); }
    // Completed token renewals and service requests since open().
    uint64_t renewals() const { return m_renewals.load(); }
    uint64_t requestsSent() const { return m_requests.load(); }

  private:
    using Clock = TcpTransport::Clock;

    void intern_openToken(bool renew, bool interruptible);
    Response intern_exchange(const std::string& messageType, uint32_t requestTypeId,
                             const std::string& body, bool interruptible);
    void intern_receiveChecked(const SecureChunk& chunk);
    void renewLoop();

    ChannelSettings m_settings;
    TcpTransport m_transport;
    ChunkAssembler m_assembler;

    // Held for a whole exchange on the wire. The renewal only tries it, so that a stop never
    // waits for a request of another thread.
    std::mutex m_wireMutex;
    uint32_t m_channelId = 0;
    std::atomic<uint32_t> m_tokenId{0};
    uint32_t m_previousTokenId = 0;
    std::atomic<uint32_t> m_lifetimeMs{0};
    std::atomic<Clock::rep> m_tokenCreated{0};  // steady clock ticks of the current token
    uint32_t m_sequenceNumber = 1;
    uint32_t m_lastReceivedSequence = 0;
    bool m_anyReceived = false;
    uint32_t m_requestId = 0;
    std::atomic<uint32_t> m_requestHandle{0};
    // Open from a successful open() until close() or a broken exchange; readable from any thread.
    std::atomic<bool> m_open{false};
    std::atomic<uint64_t> m_renewals{0};
    std::atomic<uint64_t> m_requests{0};

    std::mutex m_threadMutex;  // guards starting and joining the renewal thread
    std::mutex m_renewMutex;
    std::condition_variable m_renewCondition;
    bool m_stopRenewal = false;
    std::thread m_renewThread;
};

}  // namespace opcua
