#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "opcua/DataValue.h"
#include "opcua/EndpointSelection.h"
#include "opcua/NodeId.h"
#include "opcua/ReadMessages.h"
#include "opcua/SessionMessages.h"
#include "opcua/TcpTransport.h"

namespace opcua {

class SecureChannel;
class Session;

struct ClientConfig {
    std::string applicationUri = "urn:unconfigured:application";
    std::string applicationName = "Vantrel OPC UA client";
    std::string productUri = "urn:vantrel:opcua-client";
    std::string certificate;  // DER, sent in CreateSession and in a secured OpenSecureChannel
    std::string privateKey;   // PEM or DER, signs and decrypts on a secured channel
    // The endpoint to use: the message security mode and the policy (null: the most secure the
    // server offers in that mode).
    EndpointRequirement security;
    // Called with the chosen endpoint before a secured channel is opened to it; throws (a
    // StatusCodeError, BadCertificateUntrusted or the like) to refuse the server's certificate.
    // Unset: every certificate is refused on a secured endpoint.
    std::function<void(const EndpointDescription&)> checkServerCertificate;
    std::chrono::milliseconds requestTimeout{5000};  // every request, and connecting
    uint32_t channelLifetimeMs = 600000;
    double sessionTimeoutMs = 60000;
    TransportLimits limits;
};

// Reads variables of one OPC UA server over UA TCP, without message security or secured with
// Sign or SignAndEncrypt (Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss).
//
// connect() asks for the endpoints over a channel without security and chooses one as
// config.security says (EndpointSelection.h). A secured endpoint's certificate goes to
// config.checkServerCertificate first (unset: refused with BadCertificateUntrusted); then a
// secured channel is opened to it. connect() creates and activates a session
// (anonymous, or with a user name), and reads the server's MaxNodesPerRead. A session whose
// secure channel was lost (a timeout, a broken connection) is activated again on the next
// connect's channel instead of leaving it to time out on the server beside a new one; only when
// the server refuses it is a new session created. While connected, a keep-alive read goes out
// whenever the session was idle for half the timeout the server granted.
//
// read() sends one Read request per MaxNodesPerRead nodes (fewer when the server answers
// BadTooManyOperations: what it takes is kept until the next connect). A value that is too large
// to decode, or a response over the size limit, becomes a bad status of the nodes concerned.
// disconnect() closes the session and the secure channel.
//
// Errors: DisconnectError when the connection is gone (connect again), StatusCodeError for
// anything else. Calls are serialised; disconnect() and stop() may come from any thread and end
// a request in flight at once.
class Client {
  public:
    explicit Client(ClientConfig config = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void connect(const std::string& endpointUrl);
    void connect(const std::string& endpointUrl, const std::string& userName,
                 const std::string& password);
    // Never throws; harmless when not connected. After stop() it also closes a session left
    // from a lost channel, so that none stays behind on the server.
    void disconnect() noexcept;
    bool isConnected() const;

    // The Value attribute of each node, in order; a node's own problem is in its status.
    std::vector<DataValue> read(const ReadList& nodes,
                                TimestampsToReturn timestamps = TimestampsToReturn::Neither);
    std::vector<DataValue> read(const std::vector<NodeId>& nodes,
                                TimestampsToReturn timestamps = TimestampsToReturn::Neither);
    // read() in two halves, so that the caller need not wait while the server answers: the
    // request goes out now, finishRead() takes the answer (at most the request timeout after
    // the start). False, and nothing sent, when the nodes need more than one request (the
    // server's MaxNodesPerRead): read() is then the way. One read may be started at a time and
    // nodes must live until it is finished; other calls in between are served as usual. A
    // disconnect or a new connection drops a started read: finishRead() then throws
    // DisconnectError. finishRead() falls back to read() when the answer is too large for one
    // response, and throws StatusCodeError BadInvalidState when no read is started.
    bool startRead(const ReadList& nodes,
                   TimestampsToReturn timestamps = TimestampsToReturn::Neither);
    std::vector<DataValue> finishRead();
    // The Value attribute of one node; a bad status of the node throws StatusCodeError.
    DataValue readValue(const NodeId& node,
                        TimestampsToReturn timestamps = TimestampsToReturn::Neither);

    // Ends the background work (renewal, keep-alive) and a request in flight at once, for good:
    // a later connect() fails with BadShutdown. disconnect() still closes the connection.
    void stop() noexcept;
    bool isStopped() const { return m_stopped.load(); }

    // 0 when the server sets no limit.
    uint32_t maxNodesPerRead() const { return m_maxNodesPerRead.load(); }
    // Service requests and token renewals of the current connection.
    uint64_t requestsSent() const;
    uint64_t channelRenewals() const;
    // The token lifetime the server granted to the current secure channel.
    uint32_t channelLifetimeMs() const;
    // The session timeout the server granted to the current session.
    double sessionTimeoutMs() const;
    // Sessions this client created and sessions it took over again after a lost channel.
    uint64_t sessionsCreated() const { return m_sessionsCreated.load(); }
    uint64_t sessionsReactivated() const { return m_sessionsReactivated.load(); }
    // Keep-alive reads sent.
    uint64_t keepAlives() const { return m_keepAlives.load(); }

  private:
    struct Identity {
        std::optional<std::string> userName;
        std::string password;
    };

    void intern_connect(const std::string& endpointUrl, const Identity& identity);
    // The endpoint of m_config.security among those of the server, asked for on the open
    // channel without security; for a secured endpoint the channel is opened again, secured.
    EndpointDescription intern_chooseEndpoint(const std::string& host, uint16_t port,
                                              const std::string& endpointUrl,
                                              std::chrono::milliseconds timeout);
    void intern_activate(const EndpointDescription& endpoint, const Identity& identity);
    void intern_disconnect() noexcept;
    void intern_closeOrphanedSession() noexcept;
    void intern_lost(uint32_t code) noexcept;
    void intern_readMaxNodesPerRead();
    std::size_t intern_lowerChunkSize(std::size_t failedCount);
    std::vector<DataValue> intern_readAll(const ReadList& nodes, TimestampsToReturn timestamps);
    void intern_readRange(const ReadList& nodes, std::size_t first, std::size_t count,
                          TimestampsToReturn timestamps, std::vector<DataValue>& values);
    void intern_keepAlive() noexcept;

    ClientConfig m_config;
    std::unique_ptr<SecureChannel> m_channel;
    std::unique_ptr<Session> m_session;
    std::mutex m_mutex;
    // The last connect's url and identity: a session kept from a lost channel is taken over
    // (or closed) with them.
    std::string m_endpointUrl;
    Identity m_identity;
    std::size_t m_chunkSize = 0;  // learned from BadTooManyOperations; 0: none
    struct StartedRead {
        const ReadList* nodes = nullptr;  // null: no read started
        TimestampsToReturn timestamps = TimestampsToReturn::Neither;
        uint64_t connection = 0;
    };
    StartedRead m_started;
    uint64_t m_connection = 0;  // counts disconnects: a started read belongs to one connection
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_sessionGone{false};  // the server said the session no longer exists
    std::atomic<uint32_t> m_maxNodesPerRead{0};
    std::atomic<uint64_t> m_sessionsCreated{0};
    std::atomic<uint64_t> m_sessionsReactivated{0};
    std::atomic<uint64_t> m_keepAlives{0};
    std::atomic<double> m_sessionTimeoutMs{0};
};

}  // namespace opcua
