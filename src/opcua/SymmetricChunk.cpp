#include "opcua/SymmetricChunk.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/ChunkPadding.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr std::size_t SEQUENCE_HEADER_SIZE = 8;
// Message header, channel id, token id: the part never encrypted.
constexpr std::size_t CLEAR_HEADER_SIZE = MESSAGE_HEADER_SIZE + 4 + 4;

constexpr ChunkPadding AES_PADDING{SYMMETRIC_BLOCK_SIZE, SYMMETRIC_SIGNATURE_SIZE, false};

[[noreturn]] void refuse(const char* what) {
    throw DisconnectError(status::BadSecurityChecksFailed, what);
}

void checkMode(MessageSecurityMode mode) {
    if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt) {
        throw StatusCodeError(status::BadSecurityPolicyRejected, "invalid message security mode");
    }
}

SecureChunk intern_open(bool encrypted, const SymmetricCipher& cipher, std::string_view chunk) {
    if (chunk.size() < CLEAR_HEADER_SIZE) refuse("chunk shorter than its header");
    const MessageHeader header = decodeMessageHeader(chunk);
    if ((header.type != "MSG" && header.type != "CLO") || header.size != chunk.size()) {
        refuse("not a complete MSG or CLO chunk");
    }
    std::string plain(chunk);
    if (encrypted) {
        const std::size_t secret = plain.size() - CLEAR_HEADER_SIZE;
        if (secret == 0 || secret % SYMMETRIC_BLOCK_SIZE != 0) {
            refuse("encrypted part not a whole number of blocks");
        }
        cipher.decryptInPlace(plain.data() + CLEAR_HEADER_SIZE, secret);
    }
    if (plain.size() < CLEAR_HEADER_SIZE + SEQUENCE_HEADER_SIZE + SYMMETRIC_SIGNATURE_SIZE) {
        refuse("chunk shorter than its signature");
    }
    const std::size_t signedSize = plain.size() - SYMMETRIC_SIGNATURE_SIZE;
    const std::string_view signedBytes = std::string_view(plain).substr(0, signedSize);
    if (!cipher.verify(signedBytes, std::string_view(plain).substr(signedSize))) {
        refuse("chunk signature invalid");
    }
    const std::size_t footer =
        encrypted ? AES_PADDING.check(signedBytes.substr(CLEAR_HEADER_SIZE)) : 0;

    // The chunk as it would look without security, for the plain decoder.
    plain.resize(signedSize - footer);
    const auto size = static_cast<uint32_t>(plain.size());
    for (std::size_t i = 0; i < 4; ++i) plain[4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return decodeSecureChunk(plain);
}

}  // namespace

std::vector<std::string> encodeSymmetricMessage(MessageSecurityMode mode,
                                                const SymmetricCipher& cipher,
                                                const SecureChunk& header, std::string_view body,
                                                std::size_t maxChunkSize,
                                                uint32_t& sequenceNumber) {
    if (mode == MessageSecurityMode::None) {
        return encodeSecureMessage(header, body, maxChunkSize, sequenceNumber);
    }
    checkMode(mode);
    const bool encrypt = mode == MessageSecurityMode::SignAndEncrypt;
    std::size_t maxBody = 0;
    if (encrypt) {
        maxBody = AES_PADDING.maxBodySize(maxChunkSize, CLEAR_HEADER_SIZE, SYMMETRIC_BLOCK_SIZE);
    } else if (maxChunkSize > CLEAR_HEADER_SIZE + SEQUENCE_HEADER_SIZE + SYMMETRIC_SIGNATURE_SIZE) {
        maxBody =
            maxChunkSize - CLEAR_HEADER_SIZE - SEQUENCE_HEADER_SIZE - SYMMETRIC_SIGNATURE_SIZE;
    }
    if (maxBody == 0) {
        throw StatusCodeError(status::BadEncodingLimitsExceeded, "chunk size too small");
    }

    std::vector<std::string> chunks;
    std::size_t offset = 0;
    do {
        const std::size_t part = std::min(maxBody, body.size() - offset);
        const bool last = offset + part == body.size();
        BinaryWriter writer;
        writer.writeBytes(header.messageType);
        writer.writeByte(static_cast<uint8_t>(last ? CHUNK_FINAL : CHUNK_INTERMEDIATE));
        writer.writeUInt32(0);  // size, patched below
        writer.writeUInt32(header.channelId);
        writer.writeUInt32(header.tokenId);
        writer.writeUInt32(sequenceNumber++);
        writer.writeUInt32(header.requestId);
        writer.writeBytes(body.substr(offset, part));
        if (encrypt) AES_PADDING.write(writer, AES_PADDING.countFor(SEQUENCE_HEADER_SIZE + part));
        writer.patchUInt32(4, static_cast<uint32_t>(writer.size() + SYMMETRIC_SIGNATURE_SIZE));
        std::string chunk = writer.take();
        const std::size_t signedSize = chunk.size();
        chunk.resize(signedSize + SYMMETRIC_SIGNATURE_SIZE);
        cipher.signInto(std::string_view(chunk).substr(0, signedSize), chunk.data() + signedSize);
        if (encrypt) {
            cipher.encryptInPlace(chunk.data() + CLEAR_HEADER_SIZE,
                                  chunk.size() - CLEAR_HEADER_SIZE);
        }
        chunks.push_back(std::move(chunk));
        offset += part;
    } while (offset < body.size());
    return chunks;
}

uint32_t symmetricTokenId(std::string_view chunk) {
    if (chunk.size() < CLEAR_HEADER_SIZE) {
        throw DisconnectError(status::BadTcpMessageTypeInvalid, "chunk shorter than its header");
    }
    BinaryReader reader(chunk.substr(MESSAGE_HEADER_SIZE + 4, 4));
    return reader.readUInt32();
}

SecureChunk openSymmetricChunk(MessageSecurityMode mode, const SymmetricCipher& cipher,
                               std::string_view chunk) {
    if (mode == MessageSecurityMode::None) return decodeSecureChunk(chunk);
    try {
        checkMode(mode);
        return intern_open(mode == MessageSecurityMode::SignAndEncrypt, cipher, chunk);
    } catch (const DisconnectError&) {
        throw;
    } catch (const StatusCodeError& error) {
        throw DisconnectError(status::BadSecurityChecksFailed,
                              std::string("chunk refused (") + error.what() + ")");
    }
}

}  // namespace opcua
