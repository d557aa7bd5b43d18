#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "opcua/BinaryWriter.h"
#include "opcua/ChannelCrypto.h"
#include "opcua/ChunkAssembler.h"
#include "opcua/TcpTransport.h"

namespace opcua {

class DisconnectError;

struct ChannelSettings {
    TransportLimits limits;
    std::chrono::milliseconds requestTimeout{5000};
    uint32_t requestedLifetimeMs = 600000;
    ChannelSecurity security;  // used by open() without a security of its own
};

// A secure channel (OPC UA Part 6, 6.7) over one UA TCP connection, with the policy None or
// secured with Sign or SignAndEncrypt (ChannelCrypto.h). Every received secured chunk is
// verified before anything of it is used; a chunk that fails closes the channel
// (DisconnectError).
// open() issues the channel; close() sends CloseSecureChannel. The token is renewed at 75 % of
// the lifetime the server granted: by the next request when one comes, otherwise by a
// background thread, so an idle channel lives for days; a failed renewal is tried again. The
// same thread sends an idle request (a session keep-alive) when one is set and the channel has
// been quiet for its interval. Requests are serialised: one is on the wire at a time, apart from
// one request that send() started and receive() has not yet taken: an exchange in between keeps
// that request's answer aside for receive().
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

    // timeout: for connecting and the first exchange; zero means the request timeout.
    void open(const std::string& host, uint16_t port, const std::string& endpointUrl,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // The same with a security of its own, kept for later opens without one. The keys and
    // certificates are loaded first: StatusCodeError BadCertificateInvalid when unusable. The
    // server must answer with the certificate given here (else BadSecurityChecksFailed).
    void open(const std::string& host, uint16_t port, const std::string& endpointUrl,
              const ChannelSecurity& security,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // Ends the background work, sends CloseSecureChannel when the connection is still usable and
    // closes the socket. Never throws.
    void close() noexcept;
    bool isOpen() const;

    // A request message to fill: room for the chunk headers, then the request's type id. The
    // caller appends the body and passes it to request().
    static BinaryWriter startMessage(uint32_t requestTypeId);

    // Sends one service request and waits for the response with the same request id, at most
    // the request timeout; decode(typeId, body) reads the response while the channel still
    // holds it (the body is valid only inside decode). A ServiceFault becomes a StatusCodeError
    // (a DisconnectError for codes that mean a lost session or channel).
    // A fault about the size of the response (BadResponseTooLarge, BadTcpMessageTooLarge,
    // BadEncodingLimitsExceeded) is a plain StatusCodeError: the channel itself is fine.
    template <typename Decode>
    auto request(BinaryWriter& message, Decode&& decode) {
        return request(message, m_settings.requestTimeout, std::forward<Decode>(decode));
    }
    // The same with a timeout of its own.
    template <typename Decode>
    auto request(BinaryWriter& message, std::chrono::milliseconds timeout, Decode&& decode) {
        const std::lock_guard wire(m_wireMutex);
        uint32_t typeId = 0;
        const std::string_view body = intern_request(message, timeout, typeId);
        return decode(typeId, body);
    }
    // The same for a body given apart from its type id; the response is copied.
    Response request(uint32_t requestTypeId, std::string_view body);

    // request() in two halves, so that a caller can do other work (or sleep) while the server
    // answers: send() puts the request on the wire and returns; receive() waits for its answer
    // (at most the request timeout from the send) and decodes it as request() does. One request
    // may be outstanding: a second send() is a StatusCodeError BadInvalidState, as is a
    // receive() without one. open() and close() drop an outstanding request; its receive() then
    // fails with a DisconnectError.
    void send(BinaryWriter& message);
    template <typename Decode>
    auto receive(Decode&& decode) {
        const std::lock_guard wire(m_wireMutex);
        uint32_t typeId = 0;
        const std::string_view body = intern_receiveOutstanding(typeId);
        return decode(typeId, body);
    }

    // Ends a request in flight (and any started before resetInterrupt()) with a DisconnectError
    // BadRequestInterrupted; the connection stays usable. Callable from any thread.
    void interrupt() noexcept;
    void resetInterrupt() noexcept;

    // Ends the background thread without waiting for a pending exchange and joins it.
    void stopRenewal() noexcept;

    // Sends idle() from the background thread whenever no request completed for interval; zero
    // turns it off. open() turns it off too. idle() must not call back into this object except
    // through request().
    void setIdleRequest(std::chrono::milliseconds interval, std::function<void()> idle);

    uint32_t nextRequestHandle() { return ++m_requestHandle; }
    std::chrono::milliseconds requestTimeout() const { return m_settings.requestTimeout; }
    uint32_t channelId() const { return m_channelId; }
    uint32_t tokenId() const { return m_tokenId.load(); }
    uint32_t revisedLifetimeMs() const { return m_lifetimeMs.load(); }
    // The security of the last open(), with its keys loaded; for the session's signatures.
    const ChannelSecurity& security() const { return m_crypto.security(); }
    const AsymmetricSecurity& asymmetricSecurity() const { return m_crypto.asymmetric(); }
    // Completed token renewals and service requests since open().
    uint64_t renewals() const { return m_renewals.load(); }
    uint64_t requestsSent() const { return m_requests.load(); }

  private:
    using Clock = TcpTransport::Clock;

    std::string_view intern_request(BinaryWriter& message, std::chrono::milliseconds timeout,
                                    uint32_t& typeId);
    bool intern_renewalDue() const;
    // Renews the token; a refusal that leaves the channel usable is tried again 1 s later.
    void intern_renew();
    void intern_openToken(bool renew, std::chrono::milliseconds timeout);
    std::string_view intern_exchange(const char* messageType, BinaryWriter& message,
                                     std::chrono::milliseconds timeout, uint32_t& typeId);
    // The halves of an exchange: the request id sent, then its response's body and type id.
    uint32_t intern_send(const char* messageType, BinaryWriter& message,
                         Clock::time_point deadline);
    std::string_view intern_receive(uint32_t requestId, Clock::time_point deadline,
                                    uint32_t& typeId);
    std::string_view intern_receiveOutstanding(uint32_t& typeId);
    // A ServiceFault becomes the error request() promises.
    static void intern_throwForFault(uint32_t typeId, std::string_view body);
    // Closes the connection after a broken exchange (an interruption leaves it usable).
    void intern_broken(const DisconnectError& error) noexcept;
    void intern_receiveChecked(const SecureChunkView& chunk);
    std::vector<std::string> intern_encode(const SecureChunk& header, std::string_view body);
    void maintenanceLoop();

    ChannelSettings m_settings;
    TcpTransport m_transport;
    ChunkAssembler m_assembler;
    // Keys and tokens of the open channel; the assembler's views may point into its last
    // opened chunk.
    ChannelCrypto m_crypto;

    // Held for a whole exchange on the wire. The background thread only tries it for a renewal,
    // so that a stop never waits for a request of another thread.
    std::mutex m_wireMutex;
    uint32_t m_channelId = 0;
    std::atomic<uint32_t> m_tokenId{0};
    uint32_t m_previousTokenId = 0;
    std::atomic<uint32_t> m_lifetimeMs{0};
    std::atomic<Clock::rep> m_tokenCreated{0};  // steady clock ticks of the current token
    std::atomic<Clock::rep> m_lastActivity{0};  // steady clock ticks of the last response
    std::atomic<Clock::rep> m_renewRetryAt{0};  // no renewal attempt before this
    uint32_t m_sequenceNumber = 1;
    uint32_t m_lastReceivedSequence = 0;
    bool m_anyReceived = false;
    uint32_t m_requestId = 0;
    // The request started by send(), 0 when none; its answer once another exchange met it.
    uint32_t m_outstandingId = 0;
    Clock::time_point m_outstandingDeadline;
    bool m_outstandingAnswered = false;
    uint32_t m_outstandingTypeId = 0;
    std::string m_outstandingBody;
    std::atomic<uint32_t> m_requestHandle{0};
    // Open from a successful open() until close() or a broken exchange; readable from any thread.
    std::atomic<bool> m_open{false};
    std::atomic<uint64_t> m_renewals{0};
    std::atomic<uint64_t> m_requests{0};

    std::mutex m_threadMutex;  // guards starting and joining the background thread
    std::mutex m_renewMutex;   // guards the fields below
    std::condition_variable m_renewCondition;
    bool m_stopRenewal = false;
    uint64_t m_settingsChanged = 0;  // wakes the background thread to look again
    std::chrono::milliseconds m_idleInterval{0};
    std::function<void()> m_idleRequest;
    std::thread m_renewThread;
};

}  // namespace opcua
