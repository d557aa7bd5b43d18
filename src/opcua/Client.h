#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/DataValue.h"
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
    std::string certificate;  // DER, sent in CreateSession; see createCertificate
    std::string privateKey;   // kept for message security, which the None policy does not use
    std::chrono::milliseconds requestTimeout{5000};  // every request, and connecting
    uint32_t channelLifetimeMs = 600000;
    double sessionTimeoutMs = 60000;
    TransportLimits limits;
};

// Reads variables of one OPC UA server over UA TCP with security policy None.
//
// connect() finds the None endpoint with GetEndpoints, creates and activates a session
// (anonymous, or with a user name), and reads the server's MaxNodesPerRead. read() sends one Read
// request per MaxNodesPerRead nodes. disconnect() closes the session and the secure channel.
// Errors: DisconnectError when the connection is gone (connect again), StatusCodeError for
// anything else. Calls are serialised; stop() may come from any thread.
class Client {
  public:
    explicit Client(ClientConfig config = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void connect(const std::string& endpointUrl);
    void connect(const std::string& endpointUrl, const std::string& userName,
                 const std::string& password);
    // Never throws; harmless when not connected.
    void disconnect() noexcept;
    bool isConnected() const;

    // The Value attribute of each node, in order; a node's own problem is in its status.
    std::vector<DataValue> read(const std::vector<NodeId>& nodes,
                                TimestampsToReturn timestamps = TimestampsToReturn::Neither);
    // The Value attribute of one node; a bad status of the node throws StatusCodeError.
    DataValue readValue(const NodeId& node,
                        TimestampsToReturn timestamps = TimestampsToReturn::Neither);

    // Ends the background renewal of the secure channel at once. The connection stays usable
    // for requests until its token expires; disconnect() still closes it properly.
    void stop() noexcept;

    // 0 when the server sets no limit.
    uint32_t maxNodesPerRead() const { return m_maxNodesPerRead.load(); }
    // Service requests and token renewals of the current connection.
    uint64_t requestsSent() const;
    uint64_t channelRenewals() const;
    // The token lifetime the server granted to the current secure channel.
    uint32_t channelLifetimeMs() const;

  private:
    void intern_connect(const std::string& endpointUrl, const std::string* userName,
                        const std::string* password);
    void intern_disconnect() noexcept;
    void intern_readMaxNodesPerRead();
    std::size_t intern_lowerChunkSize(std::size_t failedCount);

    ClientConfig m_config;
    std::unique_ptr<SecureChannel> m_channel;
    std::unique_ptr<Session> m_session;
    std::mutex m_mutex;
    std::atomic<uint32_t> m_maxNodesPerRead{0};
};

}  // namespace opcua
