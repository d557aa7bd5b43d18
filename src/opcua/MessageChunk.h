#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace opcua {

// Framing of UA TCP and UA Secure Conversation with security policy None (OPC UA Part 6, 7.1.2
// and 6.7.2): every message chunk starts with an 8-byte header (three letters of message type,
// one chunk type letter, UInt32 size of the whole chunk); secure chunks continue with the
// channel id, a security header, a sequence header (sequence number, request id) and the body.

constexpr std::size_t MESSAGE_HEADER_SIZE = 8;
// The smallest buffer size either side may announce (OPC UA Part 6, 7.1.2.3).
constexpr uint32_t MIN_BUFFER_SIZE = 8192;

constexpr char CHUNK_FINAL = 'F';
constexpr char CHUNK_INTERMEDIATE = 'C';
constexpr char CHUNK_ABORT = 'A';

struct MessageHeader {
    std::string type;  // "HEL", "ACK", "ERR", "RHE", "OPN", "MSG", "CLO"
    char chunkType = CHUNK_FINAL;
    uint32_t size = 0;
};

// Reads the 8-byte header at the start of bytes (at least 8 bytes).
MessageHeader decodeMessageHeader(std::string_view bytes);
bool isSecureMessageType(std::string_view type);

struct SecureChunk {
    std::string messageType;  // "OPN", "MSG" or "CLO"
    char chunkType = CHUNK_FINAL;
    uint32_t channelId = 0;
    std::string securityPolicyUri;  // OPN: the asymmetric security header
    uint32_t tokenId = 0;           // MSG and CLO: the symmetric security header
    uint32_t sequenceNumber = 0;
    uint32_t requestId = 0;
    std::string body;
};

// A decoded chunk whose body still lies in the received bytes.
struct SecureChunkView {
    std::string_view messageType;
    char chunkType = CHUNK_FINAL;
    uint32_t channelId = 0;
    uint32_t tokenId = 0;
    uint32_t sequenceNumber = 0;
    uint32_t requestId = 0;
    std::string_view body;
};

// Decodes one complete chunk, header included; its size field must match the bytes. The view
// points into chunk.
SecureChunkView decodeSecureChunkView(std::string_view chunk);
SecureChunk decodeSecureChunk(std::string_view chunk);

// Bytes in front of the body of a single MSG chunk (message header, channel id, token id,
// sequence header).
constexpr std::size_t MSG_CHUNK_PREFIX = 24;

// Splits a message body into chunks of at most maxChunkSize bytes each, numbering them from
// sequenceNumber on (which is advanced past the last chunk). The fields of header other than
// chunkType, sequenceNumber and body apply to every chunk.
std::vector<std::string> encodeSecureMessage(const SecureChunk& header, std::string_view body,
                                             std::size_t maxChunkSize, uint32_t& sequenceNumber);

}  // namespace opcua
