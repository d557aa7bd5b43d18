// Feeds arbitrary bytes as the stream of message chunks a server sends: each chunk is cut at the
// size its header claims, decoded, and joined by the chunk assembler under small limits; joined
// messages go to the Read response decoder. Refused input must end in a StatusCodeError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "opcua/BinaryReader.h"
#include "opcua/ChunkAssembler.h"
#include "opcua/MessageChunk.h"
#include "opcua/NodeId.h"
#include "opcua/ReadMessages.h"
#include "opcua/StatusCodeError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace opcua;
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    ChunkAssembler assembler(16 * 1024, 8);
    while (stream.size() >= MESSAGE_HEADER_SIZE) {
        const MessageHeader header = decodeMessageHeader(stream);
        const std::size_t length =
            std::clamp<std::size_t>(header.size, MESSAGE_HEADER_SIZE, stream.size());
        const std::string_view bytes = stream.substr(0, length);
        stream.remove_prefix(length);
        try {
            if (!assembler.add(decodeSecureChunk(bytes))) continue;
            BinaryReader reader(assembler.message());
            decodeNodeId(reader);
            decodeReadResponse(reader);
        } catch (const StatusCodeError&) {
        }
    }
    return 0;
}
