#include "opcua/MessageChunk.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr std::size_t SEQUENCE_HEADER_SIZE = 8;

[[noreturn]] void fail(const char* what) {
    throw DisconnectError(status::BadTcpMessageTypeInvalid, what);
}

std::size_t securityHeaderSize(const SecureChunk& header) {
    if (header.messageType == "OPN") {
        // Policy uri, then null sender certificate and receiver thumbprint.
        return 4 + header.securityPolicyUri.size() + 4 + 4;
    }
    return 4;  // token id
}

void writeHeaders(BinaryWriter& writer, const SecureChunk& header, char chunkType,
                  uint32_t sequenceNumber) {
    writer.writeBytes(header.messageType);
    writer.writeByte(static_cast<uint8_t>(chunkType));
    writer.writeUInt32(0);  // size, patched when the chunk is complete
    writer.writeUInt32(header.channelId);
    if (header.messageType == "OPN") {
        writer.writeString(header.securityPolicyUri);
        writer.writeNullString();
        writer.writeNullString();
    } else {
        writer.writeUInt32(header.tokenId);
    }
    writer.writeUInt32(sequenceNumber);
    writer.writeUInt32(header.requestId);
}

}  // namespace

MessageHeader decodeMessageHeader(std::string_view bytes) {
    BinaryReader reader(bytes.substr(0, MESSAGE_HEADER_SIZE));
    MessageHeader header;
    header.type = std::string(reader.readBytes(3));
    header.chunkType = static_cast<char>(reader.readByte());
    header.size = reader.readUInt32();
    return header;
}

bool isSecureMessageType(std::string_view type) {
    return type == "OPN" || type == "MSG" || type == "CLO";
}

SecureChunkView decodeSecureChunkView(std::string_view chunk) {
    if (chunk.size() < MESSAGE_HEADER_SIZE) fail("chunk shorter than its header");
    const std::string_view type = chunk.substr(0, 3);
    if (!isSecureMessageType(type)) fail("not a secure conversation message");
    const char chunkType = chunk[3];
    if (chunkType != CHUNK_FINAL && chunkType != CHUNK_INTERMEDIATE && chunkType != CHUNK_ABORT) {
        fail("unknown chunk type");
    }
    BinaryReader reader(chunk.substr(4));
    if (reader.readUInt32() != chunk.size()) fail("chunk size does not match its header");

    SecureChunkView decoded;
    decoded.messageType = type;
    decoded.chunkType = chunkType;
    decoded.channelId = reader.readUInt32();
    if (type == "OPN") {
        for (int field = 0; field < 3; ++field) {
            // Policy uri, sender certificate, receiver certificate thumbprint.
            const int32_t length = reader.readInt32();
            if (length < -1) fail("negative string length in the security header");
            if (length > 0) reader.skip(static_cast<std::size_t>(length));
        }
    } else {
        decoded.tokenId = reader.readUInt32();
    }
    decoded.sequenceNumber = reader.readUInt32();
    decoded.requestId = reader.readUInt32();
    decoded.body = reader.readBytes(reader.remaining());
    return decoded;
}

SecureChunk decodeSecureChunk(std::string_view chunk) {
    const SecureChunkView view = decodeSecureChunkView(chunk);
    SecureChunk decoded;
    decoded.messageType = std::string(view.messageType);
    decoded.chunkType = view.chunkType;
    decoded.channelId = view.channelId;
    if (view.messageType == "OPN") {
        BinaryReader reader(chunk.substr(MESSAGE_HEADER_SIZE + 4));
        decoded.securityPolicyUri = reader.readString();
    }
    decoded.tokenId = view.tokenId;
    decoded.sequenceNumber = view.sequenceNumber;
    decoded.requestId = view.requestId;
    decoded.body = std::string(view.body);
    return decoded;
}

std::vector<std::string> encodeSecureMessage(const SecureChunk& header, std::string_view body,
                                             std::size_t maxChunkSize, uint32_t& sequenceNumber) {
    const std::size_t overhead =
        MESSAGE_HEADER_SIZE + 4 + securityHeaderSize(header) + SEQUENCE_HEADER_SIZE;
    if (maxChunkSize <= overhead) {
        throw StatusCodeError(status::BadEncodingLimitsExceeded, "chunk size too small");
    }
    const std::size_t maxBody = maxChunkSize - overhead;
    std::vector<std::string> chunks;
    std::size_t offset = 0;
    do {
        const std::size_t part = std::min(maxBody, body.size() - offset);
        const bool last = offset + part == body.size();
        BinaryWriter writer;
        writeHeaders(writer, header, last ? CHUNK_FINAL : CHUNK_INTERMEDIATE, sequenceNumber++);
        writer.writeBytes(body.substr(offset, part));
        writer.patchUInt32(4, static_cast<uint32_t>(writer.size()));
        chunks.push_back(writer.take());
        offset += part;
    } while (offset < body.size());
    return chunks;
}

}  // namespace opcua
