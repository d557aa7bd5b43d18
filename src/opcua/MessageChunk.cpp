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

SecureChunk decodeSecureChunk(std::string_view chunk) {
    if (chunk.size() < MESSAGE_HEADER_SIZE) fail("chunk shorter than its header");
    const MessageHeader header = decodeMessageHeader(chunk);
    if (!isSecureMessageType(header.type)) fail("not a secure conversation message");
    if (header.chunkType != CHUNK_FINAL && header.chunkType != CHUNK_INTERMEDIATE &&
        header.chunkType != CHUNK_ABORT) {
        fail("unknown chunk type");
    }
    if (header.size != chunk.size()) fail("chunk size does not match its header");

    BinaryReader reader(chunk.substr(MESSAGE_HEADER_SIZE));
    SecureChunk decoded;
    decoded.messageType = header.type;
    decoded.chunkType = header.chunkType;
    decoded.channelId = reader.readUInt32();
    if (header.type == "OPN") {
        decoded.securityPolicyUri = reader.readString();
        reader.readString();  // sender certificate
        reader.readString();  // receiver certificate thumbprint
    } else {
        decoded.tokenId = reader.readUInt32();
    }
    decoded.sequenceNumber = reader.readUInt32();
    decoded.requestId = reader.readUInt32();
    decoded.body = std::string(reader.readBytes(reader.remaining()));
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
