#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/ExtensionObject.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/ServiceHeaders.h"

namespace opcua {

// Discovery and session services (OPC UA Part 4, 5.4 and 5.6), the parts this client uses.

enum class UserTokenType : uint32_t { Anonymous = 0, UserName = 1, Certificate = 2, Issued = 3 };

inline constexpr const char* SECURITY_POLICY_NONE =
    "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* SECURITY_POLICY_BASIC256SHA256 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr const char* TRANSPORT_PROFILE_BINARY =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

struct ApplicationDescription {
    std::string applicationUri;
    std::string productUri;
    LocalizedText applicationName;
    uint32_t applicationType = 1;  // 0 server, 1 client, 2 both, 3 discovery server
    std::string gatewayServerUri;
    std::string discoveryProfileUri;
    std::vector<std::string> discoveryUrls;
};

struct UserTokenPolicy {
    std::string policyId;
    UserTokenType tokenType = UserTokenType::Anonymous;
    std::string issuedTokenType;
    std::string issuerEndpointUrl;
    std::string securityPolicyUri;
};

struct EndpointDescription {
    std::string endpointUrl;
    ApplicationDescription server;
    std::string serverCertificate;  // DER
    MessageSecurityMode securityMode = MessageSecurityMode::Invalid;
    std::string securityPolicyUri;
    std::vector<UserTokenPolicy> userIdentityTokens;
    std::string transportProfileUri;
    uint8_t securityLevel = 0;
};

struct GetEndpointsResponse {
    ResponseHeader header;
    std::vector<EndpointDescription> endpoints;
};

// SignatureData (OPC UA Part 4, 7.36); empty: sent as null strings.
struct SignatureData {
    std::string algorithm;
    std::string signature;
};

struct CreateSessionRequest {
    RequestHeader header;
    ApplicationDescription clientDescription;
    std::string endpointUrl;
    std::string sessionName;
    std::string clientNonce;
    std::string clientCertificate;
    double requestedSessionTimeoutMs = 0;
};

struct CreateSessionResponse {
    ResponseHeader header;
    NodeId sessionId;
    NodeId authenticationToken;
    double revisedSessionTimeoutMs = 0;
    std::string serverNonce;
    std::string serverCertificate;
    std::vector<EndpointDescription> serverEndpoints;
    SignatureData serverSignature;
    uint32_t maxRequestMessageSize = 0;
};

struct ActivateSessionRequest {
    RequestHeader header;
    SignatureData clientSignature;  // on a secured channel
    ExtensionObject userIdentityToken;
};

struct ActivateSessionResponse {
    ResponseHeader header;
    std::string serverNonce;
    std::vector<StatusCode> results;
};

struct UserNameIdentityToken {
    std::string policyId;
    std::string userName;
    std::string password;  // plain, or encrypted as encryptionAlgorithm says
    std::string encryptionAlgorithm;
};

// Requests: the body after the type id. Responses: decoded from the body after the type id.
void encodeGetEndpointsRequest(BinaryWriter& writer, const RequestHeader& header,
                               const std::string& endpointUrl);
void encode(BinaryWriter& writer, const CreateSessionRequest& request);
void encode(BinaryWriter& writer, const ActivateSessionRequest& request);
void encodeCloseSessionRequest(BinaryWriter& writer, const RequestHeader& header,
                               bool deleteSubscriptions);

ExtensionObject anonymousIdentityToken(const std::string& policyId);
ExtensionObject userNameIdentityToken(const UserNameIdentityToken& token);

GetEndpointsResponse decodeGetEndpointsResponse(BinaryReader& reader);
CreateSessionResponse decodeCreateSessionResponse(BinaryReader& reader);
ActivateSessionResponse decodeActivateSessionResponse(BinaryReader& reader);

void encode(BinaryWriter& writer, const ApplicationDescription& description);
ApplicationDescription decodeApplicationDescription(BinaryReader& reader);
EndpointDescription decodeEndpointDescription(BinaryReader& reader);

}  // namespace opcua
