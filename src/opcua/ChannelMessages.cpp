/*
 * Writes the OpenSecureChannel request body and reads or writes the response body, the part after
 * the message type id. Each field goes through BinaryWriter or BinaryReader one after another, so
 * the decoder must read exactly the order the encoder writes, and adding a field means changing
 * both sides.
 */
#include "opcua/ChannelMessages.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"

namespace opcua {

namespace {

// Written into every request; the response's protocol version is only stored by the decoder, never
// compared here.
constexpr uint32_t PROTOCOL_VERSION = 0;
constexpr uint32_t REQUEST_TYPE_ISSUE = 0;
constexpr uint32_t REQUEST_TYPE_RENEW = 1;

}  // namespace

void encode(BinaryWriter& writer, const OpenSecureChannelRequest& request) {
    encode(writer, request.header);
    writer.writeUInt32(PROTOCOL_VERSION);
    // Renewing sends the Renew request type so the server issues a new token on the existing
    // channel; otherwise Issue.
    writer.writeUInt32(request.renew ? REQUEST_TYPE_RENEW : REQUEST_TYPE_ISSUE);
    writer.writeUInt32(static_cast<uint32_t>(request.securityMode));
    if (request.clientNonce.empty()) {
        writer.writeNullString();  // no nonce without message security
    } else {
        writer.writeString(request.clientNonce);
    }
    writer.writeUInt32(request.requestedLifetimeMs);
}

OpenSecureChannelResponse decodeOpenSecureChannelResponse(BinaryReader& reader) {
    OpenSecureChannelResponse response;
    response.header = decodeResponseHeader(reader);
    response.serverProtocolVersion = reader.readUInt32();
    response.channelId = reader.readUInt32();
    response.tokenId = reader.readUInt32();
    response.createdAt = DateTime{reader.readInt64()};
    response.revisedLifetimeMs = reader.readUInt32();
    response.serverNonce = reader.readString();
    return response;
}

void encode(BinaryWriter& writer, const OpenSecureChannelResponse& response) {
    encode(writer, response.header);
    writer.writeUInt32(response.serverProtocolVersion);
    writer.writeUInt32(response.channelId);
    writer.writeUInt32(response.tokenId);
    writer.writeInt64(response.createdAt.ticks);
    writer.writeUInt32(response.revisedLifetimeMs);
    writer.writeString(response.serverNonce);
}

}  // namespace opcua
