/*
 * Collects received chunk bodies of one request id and message type into one message, under the
 * size and count limits given to the constructor. The view overload does the work, and the
 * SecureChunk overload wraps it and copies a one-chunk result into the own buffer. State carries
 * over between calls: m_inProgress marks a partly joined message, m_discarding one being skipped
 * after a limit was hit, and m_complete the last finished message.
 */
#include "opcua/ChunkAssembler.h"

#include "opcua/BinaryReader.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

ChunkAssembler::ChunkAssembler(std::size_t maxMessageSize, std::size_t maxChunkCount)
    : m_maxMessageSize(maxMessageSize), m_maxChunkCount(maxChunkCount) {}

void ChunkAssembler::reset() {
    m_message.clear();
    m_complete = {};
    m_messageType.clear();
    m_chunks = 0;
    m_inProgress = false;
    m_discarding = false;
}

bool ChunkAssembler::add(const SecureChunk& chunk) {
    SecureChunkView view;
    view.messageType = chunk.messageType;
    view.chunkType = chunk.chunkType;
    view.channelId = chunk.channelId;
    view.tokenId = chunk.tokenId;
    view.sequenceNumber = chunk.sequenceNumber;
    view.requestId = chunk.requestId;
    view.body = chunk.body;
    if (!add(view)) return false;
    // The caller's chunk may go away: keep the message.
    if (m_complete.data() != m_message.data()) {
        m_message.assign(m_complete);
        m_complete = m_message;
    }
    return true;
}

bool ChunkAssembler::add(const SecureChunkView& chunk) {
    m_complete = {};
    // A chunk of another request than the one being joined means the rest of that one is lost
    // (its request timed out or was given up); start over with the new one.
    if (m_inProgress && (chunk.requestId != m_requestId || chunk.messageType != m_messageType)) {
        reset();
    }
    if (!m_inProgress) {
        m_inProgress = true;
        m_message.clear();
        m_chunks = 0;
        m_requestId = chunk.requestId;
        m_messageType.assign(chunk.messageType);
    }

    if (chunk.chunkType == CHUNK_ABORT) {
        // An abort of a message that is already being dropped ends it quietly, because its error
        // was thrown with the first over-limit chunk.
        const bool wasDiscarding = m_discarding;
        reset();
        if (wasDiscarding) return false;
        BinaryReader reader(chunk.body);
        const uint32_t code = reader.readUInt32();
        const std::string reason = reader.readString();
        throw StatusCodeError(status::isBad(code) ? code : status::BadUnexpectedError,
                              "server aborted the response (" + reason + ")");
    }

    if (m_discarding) {
        if (chunk.chunkType == CHUNK_FINAL) reset();
        return false;
    }

    ++m_chunks;
    // m_message never grows past the maximum, so the subtraction cannot wrap; e.g. with a maximum
    // of 1000 and 900 bytes joined, a 101-byte chunk is refused. A chunk count limit of 0 means no
    // count limit.
    if ((m_maxChunkCount != 0 && m_chunks > m_maxChunkCount) ||
        chunk.body.size() > m_maxMessageSize - m_message.size()) {
        m_message.clear();
        m_discarding = chunk.chunkType != CHUNK_FINAL;
        if (!m_discarding) reset();
        throw StatusCodeError(status::BadResponseTooLarge, "response over the size limit");
    }
    if (chunk.chunkType == CHUNK_FINAL && m_chunks == 1) {
        m_complete = chunk.body;  // the common case: one chunk, no copy
    } else {
        m_message.append(chunk.body);
        if (chunk.chunkType != CHUNK_FINAL) return false;
        m_complete = m_message;
    }
    m_inProgress = false;
    m_chunks = 0;
    return true;
}

}  // namespace opcua
