#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

    // CloseSession, deleting the session's subscriptions. Never throws; a session that the
    // server already forgot is just as closed.
    void close() noexcept;
    bool isCreated() const { return m_created; }

    // The Value attribute of count nodes.
    ReadResponse read(const NodeId* nodes, std::size_t count, TimestampsToReturn timestamps);

  private:
    RequestHeader header();
    void activate(const ExtensionObject& identityToken);

    SecureChannel& m_channel;
    NodeId m_authenticationToken;
    std::string m_serverNonce;
    std::string m_serverCertificate;
    bool m_created = false;
};

}  // namespace opcua
