#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "opcua/BinaryWriter.h"
#include "opcua/ReadMessages.h"
#include "opcua/SessionMessages.h"

namespace opcua {

class SecureChannel;

// A session on a secure channel (OPC UA Part 4, 5.6): discovery of the endpoints, creation,
// activation with an anonymous or a user name token, the Read service, and closing.
class Session {
  public:
    explicit Session(SecureChannel& channel);

    std::vector<EndpointDescription> getEndpoints(const std::string& endpointUrl);

    struct CreateParameters {
        std::string endpointUrl;
        ApplicationDescription client;
        std::string clientCertificate;  // DER
        std::string sessionName;
        double requestedTimeoutMs = 60000;
    };
    void create(const CreateParameters& parameters);

    // The endpoint must offer a token policy of the kind; throws StatusCodeError otherwise and
    // for a rejected identity (BadUserAccessDenied, BadIdentityTokenRejected and the like).
    void activateAnonymous(const EndpointDescription& endpoint);
    void activateUserName(const EndpointDescription& endpoint, const std::string& userName,
                          const std::string& password);

    // CloseSession, deleting the session's subscriptions, waiting at most 2 s for the answer.
    // Never throws; a session that the server already forgot is just as closed. Without an
    // answer (a lost or silent connection) the session stays known (isCreated()).
    void close() noexcept;
    // Drops the session without a word to the server (which no longer knows it).
    void forget() noexcept;
    // A session was created and not closed or forgotten since: it may still live on the server,
    // also after its secure channel was lost, and can then be activated on a new channel.
    bool isCreated() const { return m_created; }
    // The session timeout the server granted, in milliseconds.
    double revisedTimeoutMs() const { return m_revisedTimeoutMs; }

    // The Value attribute of count nodes.
    ReadResponse read(const NodeId* nodes, std::size_t count, TimestampsToReturn timestamps);
    // The Value attribute of nodes [first, first + count) of a prepared list.
    ReadResponse read(const ReadList& nodes, std::size_t first, std::size_t count,
                      TimestampsToReturn timestamps);
    // read() in two halves (SecureChannel::send() and receive()): the request goes out now, its
    // answer is taken by finishRead().
    void startRead(const ReadList& nodes, std::size_t first, std::size_t count,
                   TimestampsToReturn timestamps);
    ReadResponse finishRead();
    // Reads the server's current time, so an idle session does not time out. Only reads the
    // session's state, so it may run beside read() on another thread.
    void keepAlive();

  private:
    RequestHeader header();
    BinaryWriter readMessage(const ReadList& nodes, std::size_t first, std::size_t count,
                             TimestampsToReturn timestamps);
    void activate(const ExtensionObject& identityToken);

    SecureChannel& m_channel;
    NodeId m_authenticationToken;
    std::string m_serverNonce;
    std::string m_serverCertificate;
    double m_revisedTimeoutMs = 0;
    bool m_created = false;
};

}  // namespace opcua
