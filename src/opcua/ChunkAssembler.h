#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "opcua/MessageChunk.h"

namespace opcua {

// Joins the chunks of one received message (OPC UA Part 6, 6.7.2.3) under a limit on the total
// body size and on the number of chunks. An abort chunk ends the message with the server's
// error; a message over a limit is dropped chunk by chunk until its final chunk, so the stream
// stays in step.
class ChunkAssembler {
  public:
    ChunkAssembler(std::size_t maxMessageSize, std::size_t maxChunkCount);

    // Takes the next chunk. True when it completed a message: message() and requestId() then
    // describe it until the next call. Throws StatusCodeError for an aborted message and
    // BadResponseTooLarge for one over a limit. A message of one chunk is not copied: message()
    // then points into the chunk's bytes, which must outlive its use.
    bool add(const SecureChunkView& chunk);
    bool add(const SecureChunk& chunk);

    std::string_view message() const { return m_complete; }
    uint32_t requestId() const { return m_requestId; }
    const std::string& messageType() const { return m_messageType; }

    void reset();

  private:
    std::size_t m_maxMessageSize;
    std::size_t m_maxChunkCount;
    std::string m_message;
    std::string_view m_complete;
    std::string m_messageType;
    uint32_t m_requestId = 0;
    std::size_t m_chunks = 0;
    bool m_inProgress = false;
    bool m_discarding = false;
};

}  // namespace opcua
