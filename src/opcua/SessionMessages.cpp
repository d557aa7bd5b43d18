#include "opcua/SessionMessages.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"

namespace opcua {

namespace {

std::vector<std::string> decodeStrings(BinaryReader& reader) {
    const std::size_t count = reader.readArrayLength(4);
    std::vector<std::string> strings;
    strings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) strings.push_back(reader.readString());
    return strings;
}

UserTokenPolicy decodeUserTokenPolicy(BinaryReader& reader) {
    UserTokenPolicy policy;
    policy.policyId = reader.readString();
    policy.tokenType = static_cast<UserTokenType>(reader.readUInt32());
    policy.issuedTokenType = reader.readString();
    policy.issuerEndpointUrl = reader.readString();
    policy.securityPolicyUri = reader.readString();
    return policy;
}

std::vector<EndpointDescription> decodeEndpoints(BinaryReader& reader) {
    // An endpoint takes far more than 16 bytes; the bound only has to be safe.
    const std::size_t count = reader.readArrayLength(16);
    std::vector<EndpointDescription> endpoints;
    endpoints.reserve(count);
    for (std::size_t i = 0; i < count; ++i) endpoints.push_back(decodeEndpointDescription(reader));
    return endpoints;
}

void skipSignedSoftwareCertificates(BinaryReader& reader) {
    const std::size_t count = reader.readArrayLength(8);
    for (std::size_t i = 0; i < count; ++i) {
        reader.readString();  // certificate data
        reader.readString();  // signature
    }
}

void writeNullSignature(BinaryWriter& writer) {
    writer.writeNullString();  // algorithm
    writer.writeNullString();  // signature
}

void writeSignature(BinaryWriter& writer, const SignatureData& signature) {
    if (signature.algorithm.empty()) {
        writeNullSignature(writer);
        return;
    }
    writer.writeString(signature.algorithm);
    writer.writeString(signature.signature);
}

}  // namespace

void encode(BinaryWriter& writer, const ApplicationDescription& description) {
    writer.writeString(description.applicationUri);
    writer.writeString(description.productUri);
    encode(writer, description.applicationName);
    writer.writeUInt32(description.applicationType);
    writer.writeString(description.gatewayServerUri);
    writer.writeString(description.discoveryProfileUri);
    writer.writeArrayLength(description.discoveryUrls.size());
    for (const auto& url : description.discoveryUrls) writer.writeString(url);
}

ApplicationDescription decodeApplicationDescription(BinaryReader& reader) {
    ApplicationDescription description;
    description.applicationUri = reader.readString();
    description.productUri = reader.readString();
    description.applicationName = decodeLocalizedText(reader);
    description.applicationType = reader.readUInt32();
    description.gatewayServerUri = reader.readString();
    description.discoveryProfileUri = reader.readString();
    description.discoveryUrls = decodeStrings(reader);
    return description;
}

EndpointDescription decodeEndpointDescription(BinaryReader& reader) {
    EndpointDescription endpoint;
    endpoint.endpointUrl = reader.readString();
    endpoint.server = decodeApplicationDescription(reader);
    endpoint.serverCertificate = reader.readString();
    endpoint.securityMode = static_cast<MessageSecurityMode>(reader.readUInt32());
    endpoint.securityPolicyUri = reader.readString();
    const std::size_t policies = reader.readArrayLength(20);
    endpoint.userIdentityTokens.reserve(policies);
    for (std::size_t i = 0; i < policies; ++i) {
        endpoint.userIdentityTokens.push_back(decodeUserTokenPolicy(reader));
    }
    endpoint.transportProfileUri = reader.readString();
    endpoint.securityLevel = reader.readByte();
    return endpoint;
}

void encodeGetEndpointsRequest(BinaryWriter& writer, const RequestHeader& header,
                               const std::string& endpointUrl) {
    encode(writer, header);
    writer.writeString(endpointUrl);
    writer.writeArrayLength(0);  // locale ids
    writer.writeArrayLength(0);  // profile uris
}

void encode(BinaryWriter& writer, const CreateSessionRequest& request) {
    encode(writer, request.header);
    encode(writer, request.clientDescription);
    writer.writeNullString();  // server uri
    writer.writeString(request.endpointUrl);
    writer.writeString(request.sessionName);
    writer.writeString(request.clientNonce);
    writer.writeString(request.clientCertificate);
    writer.writeDouble(request.requestedSessionTimeoutMs);
    writer.writeUInt32(0);  // max response message size: no limit beyond the transport's
}

void encode(BinaryWriter& writer, const ActivateSessionRequest& request) {
    encode(writer, request.header);
    writeSignature(writer, request.clientSignature);  // none without message security
    writer.writeArrayLength(0);                       // client software certificates
    writer.writeArrayLength(0);                       // locale ids
    encode(writer, request.userIdentityToken);
    writeNullSignature(writer);  // user token signature: only for certificate tokens
}

void encodeCloseSessionRequest(BinaryWriter& writer, const RequestHeader& header,
                               bool deleteSubscriptions) {
    encode(writer, header);
    writer.writeBoolean(deleteSubscriptions);
}

ExtensionObject anonymousIdentityToken(const std::string& policyId) {
    BinaryWriter body;
    body.writeString(policyId);
    return ExtensionObject{NodeId(0, typeids::AnonymousIdentityToken),
                           ExtensionObject::Encoding::ByteString, body.take()};
}

ExtensionObject userNameIdentityToken(const UserNameIdentityToken& token) {
    BinaryWriter body;
    body.writeString(token.policyId);
    body.writeString(token.userName);
    body.writeString(token.password);
    if (token.encryptionAlgorithm.empty()) {
        body.writeNullString();
    } else {
        body.writeString(token.encryptionAlgorithm);
    }
    return ExtensionObject{NodeId(0, typeids::UserNameIdentityToken),
                           ExtensionObject::Encoding::ByteString, body.take()};
}

GetEndpointsResponse decodeGetEndpointsResponse(BinaryReader& reader) {
    GetEndpointsResponse response;
    response.header = decodeResponseHeader(reader);
    response.endpoints = decodeEndpoints(reader);
    return response;
}

CreateSessionResponse decodeCreateSessionResponse(BinaryReader& reader) {
    CreateSessionResponse response;
    response.header = decodeResponseHeader(reader);
    response.sessionId = decodeNodeId(reader);
    response.authenticationToken = decodeNodeId(reader);
    response.revisedSessionTimeoutMs = reader.readDouble();
    response.serverNonce = reader.readString();
    response.serverCertificate = reader.readString();
    response.serverEndpoints = decodeEndpoints(reader);
    skipSignedSoftwareCertificates(reader);
    response.serverSignature.algorithm = reader.readString();
    response.serverSignature.signature = reader.readString();
    response.maxRequestMessageSize = reader.readUInt32();
    return response;
}

ActivateSessionResponse decodeActivateSessionResponse(BinaryReader& reader) {
    ActivateSessionResponse response;
    response.header = decodeResponseHeader(reader);
    response.serverNonce = reader.readString();
    const std::size_t results = reader.readArrayLength(4);
    response.results.reserve(results);
    for (std::size_t i = 0; i < results; ++i) response.results.push_back({reader.readUInt32()});
    const std::size_t diagnostics = reader.readArrayLength(1);
    for (std::size_t i = 0; i < diagnostics; ++i) decodeDiagnosticInfo(reader);
    return response;
}

}  // namespace opcua
