#include "opcua/Session.h"

#include <algorithm>

#include "opcua/AsymmetricCrypto.h"
#include "opcua/AsymmetricKey.h"
#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/SecureChannel.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"
#include "opcua/UserTokenEncryption.h"

namespace opcua {

namespace {

constexpr std::size_t NONCE_LENGTH = 32;
constexpr std::chrono::milliseconds CLOSE_TIMEOUT{2000};

// Sends a request and decodes the expected response; a bad service result becomes an error.
// message: from SecureChannel::startMessage with the request body appended.
template <typename Decode>
auto decodeAs(const char* service, uint32_t responseType, Decode& decode) {
    return [service, responseType, &decode](uint32_t typeId, std::string_view body) {
        if (typeId != responseType) {
            throw StatusCodeError(status::BadUnknownResponse, std::string(service) + " response");
        }
        BinaryReader reader(body);
        return decode(reader);
    };
}

template <typename Response>
Response checked(Response decoded, const char* service) {
    if (decoded.header.serviceResult.isBad()) {
        throwForStatus(decoded.header.serviceResult.code, service);
    }
    return decoded;
}

template <typename Decode>
auto call(SecureChannel& channel, const char* service, uint32_t responseType, BinaryWriter& message,
          Decode decode) {
    return checked(channel.request(message, decodeAs(service, responseType, decode)), service);
}

// Server_ServerStatus_CurrentTime (OPC UA Part 5, 12.2): cheap to read, always there.
const NodeId SERVER_CURRENT_TIME(0, 2258u);

// Algorithm uris of the asymmetric signatures (OPC UA Part 7).
constexpr const char* RSA_SHA256_URI = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* RSA_PSS_SHA256_URI = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";

const char* signatureUri(const SecurityPolicy& policy) {
    return policy.asymmetricSignature == AsymmetricSignatureAlgorithm::RsaPssSha256
               ? RSA_PSS_SHA256_URI
               : RSA_SHA256_URI;
}

// The policy that encrypts a user token secret under the policy uri of a token policy; the
// retired Basic256 encrypts as Basic256Sha256 does (RSA-OAEP with SHA-1).
const SecurityPolicy* userTokenPolicy(const std::string& uri) {
    if (uri == "http://opcfoundation.org/UA/SecurityPolicy#Basic256") {
        return &securityPolicyBasic256Sha256();
    }
    return findSecurityPolicy(uri);
}

}  // namespace

Session::Session(SecureChannel& channel) : m_channel(channel) {}

RequestHeader Session::header() {
    RequestHeader header;
    header.authenticationToken = m_authenticationToken;
    header.timestamp = DateTime::now();
    header.requestHandle = m_channel.nextRequestHandle();
    header.timeoutHintMs = static_cast<uint32_t>(m_channel.requestTimeout().count());
    return header;
}

std::vector<EndpointDescription> Session::getEndpoints(const std::string& endpointUrl) {
    BinaryWriter message = SecureChannel::startMessage(typeids::GetEndpointsRequest);
    encodeGetEndpointsRequest(message, header(), endpointUrl);
    return call(m_channel, "GetEndpoints", typeids::GetEndpointsResponse, message,
                decodeGetEndpointsResponse)
        .endpoints;
}

void Session::create(const CreateParameters& parameters) {
    CreateSessionRequest request;
    request.header = header();
    request.clientDescription = parameters.client;
    request.endpointUrl = parameters.endpointUrl;
    request.sessionName = parameters.sessionName;
    request.clientNonce = randomBytes(NONCE_LENGTH);
    request.clientCertificate = parameters.clientCertificate;
    request.requestedSessionTimeoutMs = parameters.requestedTimeoutMs;
    BinaryWriter message = SecureChannel::startMessage(typeids::CreateSessionRequest);
    encode(message, request);
    const CreateSessionResponse response =
        call(m_channel, "CreateSession", typeids::CreateSessionResponse, message,
             decodeCreateSessionResponse);
    m_authenticationToken = response.authenticationToken;
    m_serverNonce = response.serverNonce;
    m_serverCertificate = response.serverCertificate;
    m_revisedTimeoutMs = response.revisedSessionTimeoutMs;
    m_created = true;
    // Known from here on, so that a refusal below still closes the session (isCreated()).
    const ChannelSecurity& security = m_channel.security();
    if (!security.isNone()) {
        // The server proves it holds the key of its certificate by signing ours and our nonce.
        if (response.serverNonce.size() < NONCE_LENGTH) {
            throw StatusCodeError(status::BadNonceInvalid, "CreateSession: server nonce too short");
        }
        const std::string& serverCertificate = response.serverCertificate.empty()
                                                   ? security.serverCertificate
                                                   : response.serverCertificate;
        if (response.serverSignature.algorithm != signatureUri(*security.policy) ||
            !asymmetricVerify(*security.policy, AsymmetricKey::fromCertificate(serverCertificate),
                              parameters.clientCertificate + request.clientNonce,
                              response.serverSignature.signature)) {
            throw StatusCodeError(status::BadApplicationSignatureInvalid,
                                  "CreateSession: server signature");
        }
    }
}

void Session::activate(const ExtensionObject& identityToken) {
    ActivateSessionRequest request;
    request.header = header();
    request.userIdentityToken = identityToken;
    const ChannelSecurity& security = m_channel.security();
    if (!security.isNone()) {
        // Proof that this client holds the key of its certificate (OPC UA Part 4, 5.6.3): the
        // server's certificate and its nonce signed; of a chain only the server's own (leaf)
        // certificate, which is what servers check.
        const std::string serverCertificate = certificateDer(
            m_serverCertificate.empty() ? security.serverCertificate : m_serverCertificate);
        request.clientSignature.algorithm = signatureUri(*security.policy);
        request.clientSignature.signature =
            asymmetricSign(*security.policy, m_channel.asymmetricSecurity().localPrivateKey,
                           serverCertificate + m_serverNonce);
    }
    BinaryWriter message = SecureChannel::startMessage(typeids::ActivateSessionRequest);
    encode(message, request);
    const ActivateSessionResponse response =
        call(m_channel, "ActivateSession", typeids::ActivateSessionResponse, message,
             decodeActivateSessionResponse);
    m_serverNonce = response.serverNonce;
}

void Session::activateAnonymous(const EndpointDescription& endpoint) {
    for (const auto& policy : endpoint.userIdentityTokens) {
        if (policy.tokenType == UserTokenType::Anonymous) {
            activate(anonymousIdentityToken(policy.policyId));
            return;
        }
    }
    throw StatusCodeError(status::BadIdentityTokenInvalid,
                          "the endpoint does not accept anonymous users");
}

void Session::activateUserName(const EndpointDescription& endpoint, const std::string& userName,
                               const std::string& password) {
    // Prefers a policy that encrypts the password over one that sends it as it is.
    // A token policy without a policy uri takes the channel's (OPC UA Part 4, 7.41).
    const UserTokenPolicy* plain = nullptr;
    const UserTokenPolicy* encrypted = nullptr;
    const SecurityPolicy* encryption = nullptr;
    std::string unsupported;
    for (const auto& policy : endpoint.userIdentityTokens) {
        if (policy.tokenType != UserTokenType::UserName) continue;
        const std::string& uri = policy.securityPolicyUri.empty() ? endpoint.securityPolicyUri
                                                                  : policy.securityPolicyUri;
        const SecurityPolicy* known = uri.empty() ? &securityPolicyNone() : userTokenPolicy(uri);
        if (known == nullptr) {
            unsupported = uri;
        } else if (known->isNone()) {
            if (!plain) plain = &policy;
        } else if (!encrypted) {
            encrypted = &policy;
            encryption = known;
        }
    }

    UserNameIdentityToken token;
    token.userName = userName;
    if (encrypted) {
        const std::string& certificate =
            endpoint.serverCertificate.empty() ? m_serverCertificate : endpoint.serverCertificate;
        token.policyId = encrypted->policyId;
        token.password = encryptUserPassword(*encryption, certificate, password, m_serverNonce);
        token.encryptionAlgorithm = userTokenEncryptionUri(*encryption);
    } else if (plain) {
        token.policyId = plain->policyId;
        token.password = password;
    } else {
        throw StatusCodeError(status::BadIdentityTokenInvalid,
                              unsupported.empty()
                                  ? "the endpoint does not accept user names"
                                  : "user name token policy not supported: " + unsupported);
    }
    activate(userNameIdentityToken(token));
}

void Session::close() noexcept {
    if (!m_created) return;
    try {
        BinaryWriter message = SecureChannel::startMessage(typeids::CloseSessionRequest);
        encodeCloseSessionRequest(message, header(), true);
        // Closing is a courtesy: a server that does not answer soon is not waited for.
        m_channel.request(message, std::min(m_channel.requestTimeout(), CLOSE_TIMEOUT),
                          [](uint32_t, std::string_view) { return 0; });
    } catch (const DisconnectError& error) {
        // Without an answer the session may still live on the server: keep it, so that the
        // next connect takes it over. Faults of the server itself mean it is gone.
        if (!m_channel.isOpen() || error.code() == status::BadRequestInterrupted) return;
    } catch (const std::exception&) {
        // Gone already.
    }
    forget();
}

void Session::forget() noexcept {
    m_created = false;
    m_authenticationToken = NodeId();
}

ReadResponse Session::read(const NodeId* nodes, std::size_t count, TimestampsToReturn timestamps) {
    BinaryWriter message = SecureChannel::startMessage(typeids::ReadRequest);
    encodeReadRequest(message, header(), timestamps, nodes, count);
    return call(m_channel, "Read", typeids::ReadResponse, message, decodeReadResponse);
}

ReadResponse Session::read(const ReadList& nodes, std::size_t first, std::size_t count,
                           TimestampsToReturn timestamps) {
    BinaryWriter message = readMessage(nodes, first, count, timestamps);
    return call(m_channel, "Read", typeids::ReadResponse, message, decodeReadResponse);
}

void Session::startRead(const ReadList& nodes, std::size_t first, std::size_t count,
                        TimestampsToReturn timestamps) {
    BinaryWriter message = readMessage(nodes, first, count, timestamps);
    m_channel.send(message);
}

ReadResponse Session::finishRead() {
    return checked(m_channel.receive(decodeAs("Read", typeids::ReadResponse, decodeReadResponse)),
                   "Read");
}

BinaryWriter Session::readMessage(const ReadList& nodes, std::size_t first, std::size_t count,
                                  TimestampsToReturn timestamps) {
    BinaryWriter message = SecureChannel::startMessage(typeids::ReadRequest);
    message.reserve(message.size() + 64 + nodes.encoded(first, count).size());
    encodeReadRequest(message, header(), timestamps, nodes, first, count);
    return message;
}

void Session::keepAlive() {
    const ReadResponse response = read(&SERVER_CURRENT_TIME, 1, TimestampsToReturn::Neither);
    if (response.results.size() == 1 && response.results[0].status.isBad()) {
        throwForStatus(response.results[0].status.code, "keep-alive");
    }
}

}  // namespace opcua
