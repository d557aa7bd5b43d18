#pragma once

#include <cstdint>
#include <string>

#include "opcua/SecurityPolicy.h"
#include "opcua/ServiceHeaders.h"

namespace opcua {

// OpenSecureChannel (OPC UA Part 4, 5.5.2).
struct OpenSecureChannelRequest {
    RequestHeader header;
    bool renew = false;
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string clientNonce;  // empty: sent as a null ByteString (mode None)
    uint32_t requestedLifetimeMs = 0;
};

struct OpenSecureChannelResponse {
    ResponseHeader header;
    uint32_t serverProtocolVersion = 0;
    uint32_t channelId = 0;
    uint32_t tokenId = 0;
    DateTime createdAt;
    uint32_t revisedLifetimeMs = 0;
    std::string serverNonce;
};

// Both encode/decode the message body after the type id.
void encode(BinaryWriter& writer, const OpenSecureChannelRequest& request);
OpenSecureChannelResponse decodeOpenSecureChannelResponse(BinaryReader& reader);
void encode(BinaryWriter& writer, const OpenSecureChannelResponse& response);

}  // namespace opcua
