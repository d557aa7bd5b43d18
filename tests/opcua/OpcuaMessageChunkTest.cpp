// Splitting messages into secure conversation chunks and joining received chunks.
#include <gtest/gtest.h>

#include "opcua/BinaryWriter.h"
#include "opcua/ChunkAssembler.h"
#include "opcua/MessageChunk.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

using namespace opcua;

namespace {

SecureChunk chunk(uint32_t requestId, char type, std::string body) {
    SecureChunk c;
    c.messageType = "MSG";
    c.chunkType = type;
    c.requestId = requestId;
    c.body = std::move(body);
    return c;
}

SecureChunk abortChunk(uint32_t requestId, uint32_t code) {
    BinaryWriter body;
    body.writeUInt32(code);
    body.writeString("stop");
    return chunk(requestId, CHUNK_ABORT, body.take());
}

TEST(OpcuaMessageChunkTest, MessagesSplitIntoNumberedChunksThatDecodeBack) {
    struct Case {
        const char* messageType;
        std::size_t bodySize;
        std::size_t maxChunkSize;
        std::size_t chunks;
    };
    const Case cases[] = {
        {"MSG", 0, 8192, 1},     {"MSG", 100, 8192, 1},   {"MSG", 8168, 8192, 1},
        {"MSG", 8169, 8192, 2},  {"MSG", 20000, 8192, 3}, {"OPN", 5000, 8192, 1},
        {"OPN", 20000, 8192, 3}, {"CLO", 10, 8192, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.messageType) + " " + std::to_string(c.bodySize));
        std::string body(c.bodySize, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
        SecureChunk header;
        header.messageType = c.messageType;
        header.channelId = 9;
        header.tokenId = 4;
        header.requestId = 77;
        header.securityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
        uint32_t sequence = 1000;

        const auto chunks = encodeSecureMessage(header, body, c.maxChunkSize, sequence);

        ASSERT_EQ(chunks.size(), c.chunks);
        EXPECT_EQ(sequence, 1000 + c.chunks);
        std::string joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_LE(chunks[i].size(), c.maxChunkSize);
            const SecureChunk decoded = decodeSecureChunk(chunks[i]);
            EXPECT_EQ(decoded.messageType, c.messageType);
            EXPECT_EQ(decoded.chunkType, i + 1 == chunks.size() ? CHUNK_FINAL : CHUNK_INTERMEDIATE);
            EXPECT_EQ(decoded.channelId, 9u);
            EXPECT_EQ(decoded.sequenceNumber, 1000 + i);
            EXPECT_EQ(decoded.requestId, 77u);
            if (header.messageType == "OPN") {
                EXPECT_EQ(decoded.securityPolicyUri, header.securityPolicyUri);
            } else {
                EXPECT_EQ(decoded.tokenId, 4u);
            }
            joined += decoded.body;
        }
        EXPECT_EQ(joined, body);
    }
}

TEST(OpcuaMessageChunkTest, MalformedChunksAreRefused) {
    SecureChunk header;
    header.messageType = "MSG";
    uint32_t sequence = 1;
    const std::string good = encodeSecureMessage(header, "body", 8192, sequence).front();

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string wrongSize = good;
    wrongSize[4] = static_cast<char>(wrongSize[4] + 1);
    std::string wrongType = good;
    wrongType[0] = 'X';
    std::string wrongChunkType = good;
    wrongChunkType[3] = 'Z';
    std::string cutShort = good.substr(0, 16);  // consistent size, missing header fields
    cutShort[4] = 16;
    const Case cases[] = {
        {"shorter than a header", good.substr(0, 5)},
        {"size field not the length", wrongSize},
        {"not a secure message", wrongType},
        {"unknown chunk type", wrongChunkType},
        {"headers cut short", cutShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decodeSecureChunk(c.bytes), StatusCodeError);
    }
}

TEST(OpcuaMessageChunkTest, AssemblerJoinsChunksOfOneRequest) {
    ChunkAssembler assembler(1000, 0);
    EXPECT_FALSE(assembler.add(chunk(5, CHUNK_INTERMEDIATE, "ab")));
    EXPECT_FALSE(assembler.add(chunk(5, CHUNK_INTERMEDIATE, "cd")));
    ASSERT_TRUE(assembler.add(chunk(5, CHUNK_FINAL, "e")));
    EXPECT_EQ(assembler.message(), "abcde");
    EXPECT_EQ(assembler.requestId(), 5u);

    ASSERT_TRUE(assembler.add(chunk(6, CHUNK_FINAL, "next")));
    EXPECT_EQ(assembler.message(), "next");
    EXPECT_EQ(assembler.requestId(), 6u);
}

TEST(OpcuaMessageChunkTest, AssemblerDropsAPartialMessageWhenAnotherRequestsChunkArrives) {
    ChunkAssembler assembler(1000, 0);
    EXPECT_FALSE(assembler.add(chunk(5, CHUNK_INTERMEDIATE, "stale")));
    ASSERT_TRUE(assembler.add(chunk(6, CHUNK_FINAL, "fresh")));
    EXPECT_EQ(assembler.message(), "fresh");
    EXPECT_EQ(assembler.requestId(), 6u);
}

TEST(OpcuaMessageChunkTest, AssemblerFailsAbortedAndOversizedMessagesAndStaysInStep) {
    struct Case {
        const char* name;
        std::size_t maxSize;
        std::size_t maxChunks;
        std::vector<SecureChunk> chunks;
        uint32_t expected;
    };
    const Case cases[] = {
        {"abort",
         1000,
         0,
         {chunk(1, CHUNK_INTERMEDIATE, "x"), abortChunk(1, status::BadTooManyOperations)},
         status::BadTooManyOperations},
        {"abort with a good code", 1000, 0, {abortChunk(1, 0)}, status::BadUnexpectedError},
        {"too many bytes",
         10,
         0,
         {chunk(1, CHUNK_INTERMEDIATE, "123456"), chunk(1, CHUNK_INTERMEDIATE, "789012"),
          chunk(1, CHUNK_INTERMEDIATE, "dropped"), chunk(1, CHUNK_FINAL, "dropped")},
         status::BadResponseTooLarge},
        {"too many chunks",
         1000,
         2,
         {chunk(1, CHUNK_INTERMEDIATE, "a"), chunk(1, CHUNK_INTERMEDIATE, "b"),
          chunk(1, CHUNK_INTERMEDIATE, "c"), chunk(1, CHUNK_FINAL, "d")},
         status::BadResponseTooLarge},
        {"too large in its final chunk",
         3,
         0,
         {chunk(1, CHUNK_FINAL, "abcd")},
         status::BadResponseTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkAssembler assembler(c.maxSize, c.maxChunks);
        int failures = 0;
        for (const auto& piece : c.chunks) {
            try {
                EXPECT_FALSE(assembler.add(piece));
            } catch (const StatusCodeError& error) {
                ++failures;
                EXPECT_EQ(error.code(), c.expected);
            }
        }
        EXPECT_EQ(failures, 1);
        // The rest of the failed message was consumed; the next one comes through whole.
        ASSERT_TRUE(assembler.add(chunk(2, CHUNK_FINAL, "ok")));
        EXPECT_EQ(assembler.message(), "ok");
    }
}

}  // namespace
