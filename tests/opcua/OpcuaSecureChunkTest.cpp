// Secured OPN, MSG and CLO chunks: built by one side, opened by the other, refused after any
// change, and laid out on the wire as OPC UA Part 6, 6.7.2 says.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "SecurityTestIdentities.h"
#include "opcua/AsymmetricChunk.h"
#include "opcua/AsymmetricCrypto.h"
#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/KeyDerivation.h"
#include "opcua/MessageChunk.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"
#include "opcua/SymmetricChunk.h"
#include "opcua/SymmetricCrypto.h"
#include "opcua/UserTokenEncryption.h"

using namespace opcua;
using opcuatest::asymmetricSecurity;
using opcuatest::testIdentity;

namespace {

// Exercises the secure-conversation chunk layer from both ends: OPN chunks through
// encodeAsymmetricMessage and openAsymmetricChunk, and MSG and CLO chunks through
// encodeSymmetricMessage and openSymmetricChunk. The tests cover round trips, chunk size limits,
// the byte layout of the padding footer and the refusal code after each kind of change. Channel
// builds mirrored client and server views plus one token's keys. header gives every built chunk
// channel 7, token 3 and request 42, which the open assertions expect back. sealOpn and sealMsg
// sign hand-written plaintext, so chunks that are authentic but structurally broken can reach the
// openers, and refusal turns each expected failure into its status code.
constexpr std::size_t CHUNK_SIZE = 8192;
// 16 = 3 type bytes + 1 chunk type byte + 4 size bytes + 4 channel id + 4 token id. In
// SignAndEncrypt these bytes stay in the clear, and everything after them must be whole cipher
// blocks.
constexpr std::size_t CLEAR_HEADER = 16;  // message header, channel id, token id

// Every asymmetric test loops over these three policies; policy None is tested on its own at the
// end.
const SecurityPolicy* const SECURED_POLICIES[] = {
    &securityPolicyBasic256Sha256(),
    &securityPolicyAes128Sha256RsaOaep(),
    &securityPolicyAes256Sha256RsaPss(),
};

struct PolicyMode {
    const SecurityPolicy* policy;
    MessageSecurityMode mode;
};
// Each secured policy paired with both secured modes, six cases for the symmetric tests.
const PolicyMode SECURED_MODES[] = {
    {&securityPolicyBasic256Sha256(), MessageSecurityMode::Sign},
    {&securityPolicyBasic256Sha256(), MessageSecurityMode::SignAndEncrypt},
    {&securityPolicyAes128Sha256RsaOaep(), MessageSecurityMode::Sign},
    {&securityPolicyAes128Sha256RsaOaep(), MessageSecurityMode::SignAndEncrypt},
    {&securityPolicyAes256Sha256RsaPss(), MessageSecurityMode::Sign},
    {&securityPolicyAes256Sha256RsaPss(), MessageSecurityMode::SignAndEncrypt},
};

// Trace text naming policy and mode, so a failure inside a loop shows which case broke.
std::string label(const PolicyMode& c) {
    return std::string(c.policy->name) + " " + std::string(messageSecurityModeName(c.mode));
}

// A repeating A to Z cycle, so any 16 bytes of the body form a run the tests can search for in the
// wire bytes to tell whether the body went out readable.
std::string patternBody(std::size_t length) {
    std::string body(length, '\0');
    for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('A' + i % 26);
    return body;
}

// The status code of the DisconnectError the action throws; Good when it returns.
uint32_t refusal(const std::function<void()>& action) {
    // A DisconnectError is the expected outcome. Any other StatusCodeError still yields its code
    // so the comparison can go on, but it fails the test, because a refusal here must close the
    // channel. Other exceptions propagate.
    try {
        action();
    } catch (const DisconnectError& error) {
        return error.code();
    } catch (const StatusCodeError& error) {
        ADD_FAILURE() << "refused without closing the channel: " << error.what();
        return error.code();
    }
    return status::Good;
}

// Every chunk the tests build carries these values, and the open assertions compare against
// channel 7, token 3 and request 42.
SecureChunk header(const char* messageType = "MSG") {
    SecureChunk chunk;
    chunk.messageType = messageType;
    chunk.channelId = 7;
    chunk.tokenId = 3;
    chunk.requestId = 42;
    return chunk;
}

// A client and a server with their OPN views of each other and the keys of one token.
struct Channel {
    // Both sides use the same two identities, crossed over. serverBits changes only the server
    // key, so the client's signature stays 256 bytes while OPN ciphertext blocks follow the server
    // key size. The two 32-byte random nonces give fresh symmetric keys for each Channel.
    explicit Channel(const SecurityPolicy& policy, int serverBits = 2048)
        : client(asymmetricSecurity(policy, testIdentity("client"),
                                    testIdentity("server", serverBits))),
          server(asymmetricSecurity(policy, testIdentity("server", serverBits),
                                    testIdentity("client"))),
          keys(deriveChannelKeys(policy, randomBytes(32), randomBytes(32))) {}

    AsymmetricSecurity client;
    AsymmetricSecurity server;
    ChannelKeys keys;
};

// Builds the client's OPN starting at sequence number 1; the expectation holds only for bodies
// that fit one chunk.
std::string clientOpn(const Channel& channel, std::string_view body) {
    uint32_t sequence = 1;
    const auto chunks =
        encodeAsymmetricMessage(channel.client, header("OPN"), body, CHUNK_SIZE, sequence);
    EXPECT_EQ(chunks.size(), 1u);
    return chunks.front();
}

// Size of message header and asymmetric security header of an OPN chunk.
std::size_t opnHeaderSize(std::string_view chunk) {
    BinaryReader reader(chunk);
    // Skips message type, chunk type, size and channel id (3 + 1 + 4 + 4 bytes). The three
    // length-prefixed strings that follow are the policy URI, the sender certificate and the
    // receiver thumbprint, and the position after them is where the encrypted part begins.
    reader.skip(12);
    for (int field = 0; field < 3; ++field) reader.readString();
    return reader.position();
}

// Patches the size field to the length, signs with the sender's OPN keys, encrypts for the
// receiver: an OPN chunk whose content is what the test chose, secured as a real peer would.
std::string sealOpn(const AsymmetricSecurity& sender, std::string clearHeader,
                    const std::string& plain) {
    const SecurityPolicy& policy = *sender.policy;
    const std::size_t plainBlock = asymmetricPlainTextBlockSize(policy, sender.remotePublicKey);
    const std::size_t total = plain.size() + sender.localPrivateKey.size();
    // The signature is as long as the sender's key and follows the plaintext, so the block count
    // covers both, and each plaintext block becomes one ciphertext block as long as the receiver's
    // key. Example: 12 plaintext bytes plus a 256-byte signature in 214-byte blocks gives 2
    // blocks, which is 512 bytes for a 2048-bit receiver key.
    const std::size_t blocks = (total + plainBlock - 1) / plainBlock;
    BinaryWriter writer;
    writer.writeBytes(clearHeader);
    // The size field at offset 4 must hold its final value before signing, because the signature
    // covers the clear header.
    writer.patchUInt32(
        4, static_cast<uint32_t>(clearHeader.size() + blocks * sender.remotePublicKey.size()));
    writer.writeBytes(plain);
    // Signs the clear header and the plaintext together, which is what the receiver verifies after
    // decrypting.
    writer.writeBytes(asymmetricSign(policy, sender.localPrivateKey, writer.bytes()));
    // Only what follows the clear header is encrypted; the header is copied unchanged.
    return writer.bytes().substr(0, clearHeader.size()) +
           asymmetricEncrypt(policy, sender.remotePublicKey,
                             std::string_view(writer.bytes()).substr(clearHeader.size()));
}

// The same for a MSG chunk: patches the size, appends the HMAC, encrypts in SignAndEncrypt.
std::string sealMsg(MessageSecurityMode mode, const SymmetricKeys& keys, std::string bytes) {
    BinaryWriter writer;
    writer.writeBytes(bytes);
    // The size includes the 32-byte HMAC appended next. In SignAndEncrypt the field stays right
    // only when the part after the clear header already fills whole blocks, which the callers
    // arrange.
    writer.patchUInt32(4, static_cast<uint32_t>(bytes.size() + SYMMETRIC_SIGNATURE_SIZE));
    writer.writeBytes(symmetricSign(keys, writer.bytes()));
    // In Sign mode the signed bytes go out as they are.
    if (mode != MessageSecurityMode::SignAndEncrypt) return writer.take();
    return writer.bytes().substr(0, CLEAR_HEADER) +
           symmetricEncrypt(keys, std::string_view(writer.bytes()).substr(CLEAR_HEADER));
}

// Message header, channel id 7, token id 3, sequence header (sequence 1, request 42).
std::string plainMsgStart(const char* messageType = "MSG") {
    BinaryWriter writer;
    writer.writeBytes(messageType);
    // Chunk type 'F' marks a final chunk; the size is left at 0 for sealMsg to patch.
    writer.writeByte('F');
    writer.writeUInt32(0);
    writer.writeUInt32(7);
    writer.writeUInt32(3);
    writer.writeUInt32(1);
    writer.writeUInt32(42);
    return writer.take();
}

// Covers each policy, both server key sizes and bodies from empty to 1000 bytes. The client's OPN
// must fit one chunk, be whole server-key blocks after its clear headers, hide the body, and open
// on the server with every field and the client certificate intact. The server's reply must then
// open on the client the same way.
TEST(OpcuaSecureChunkTest, OpnChunksRoundTripBetweenClientAndServer) {
    for (const SecurityPolicy* policy : SECURED_POLICIES) {
        for (const int serverBits : {2048, 4096}) {
            const Channel channel(*policy, serverBits);
            for (const std::size_t bodySize : {0u, 1u, 150u, 1000u}) {
                SCOPED_TRACE(std::string(policy->name) + " server key " +
                             std::to_string(serverBits) + " body " + std::to_string(bodySize));
                const std::string body = patternBody(bodySize);
                const std::string request = clientOpn(channel, body);
                EXPECT_LE(request.size(), CHUNK_SIZE);
                // The client encrypts with the server's public key, so the ciphertext comes in
                // blocks of 256 or 512 bytes.
                EXPECT_EQ((request.size() - opnHeaderSize(request)) %
                              channel.server.localPrivateKey.size(),
                          0u);
                // Shorter bodies are skipped, since a few letters could appear elsewhere in the
                // chunk by chance.
                if (bodySize >= 16) {
                    EXPECT_EQ(request.find(body), std::string::npos);
                }

                const OpenedAsymmetricChunk opened = openAsymmetricChunk(channel.server, request);
                EXPECT_EQ(opened.chunk.messageType, "OPN");
                EXPECT_EQ(opened.chunk.chunkType, CHUNK_FINAL);
                EXPECT_EQ(opened.chunk.channelId, 7u);
                EXPECT_EQ(opened.chunk.securityPolicyUri, policy->uri);
                EXPECT_EQ(opened.chunk.sequenceNumber, 1u);
                EXPECT_EQ(opened.chunk.requestId, 42u);
                EXPECT_EQ(opened.chunk.body, body);
                EXPECT_EQ(opened.senderCertificate, testIdentity("client").certificate);

                // Starting the reply at 9 shows that the encoder uses the counter it is given and
                // advances it by one per chunk.
                uint32_t sequence = 9;
                const auto response = encodeAsymmetricMessage(channel.server, header("OPN"), body,
                                                              CHUNK_SIZE, sequence);
                ASSERT_EQ(response.size(), 1u);
                EXPECT_EQ(sequence, 10u);
                const OpenedAsymmetricChunk answer =
                    openAsymmetricChunk(channel.client, response.front());
                EXPECT_EQ(answer.chunk.body, body);
                EXPECT_EQ(answer.chunk.sequenceNumber, 9u);
                EXPECT_EQ(answer.senderCertificate, testIdentity("server", serverBits).certificate);
            }
        }
    }
}

// An OPN message must fit one chunk. A body as large as the whole chunk leaves no room for headers
// and signature, so the encoder throws BadEncodingLimitsExceeded instead of splitting the message.
TEST(OpcuaSecureChunkTest, OpnMessageIsOneChunkOrRefusedBeforeSending) {
    const Channel channel(securityPolicyBasic256Sha256());
    uint32_t sequence = 1;
    try {
        encodeAsymmetricMessage(channel.client, header("OPN"), patternBody(CHUNK_SIZE), CHUNK_SIZE,
                                sequence);
        ADD_FAILURE() << "an OPN message over one chunk was encoded";
    } catch (const StatusCodeError& error) {
        EXPECT_EQ(error.code(), status::BadEncodingLimitsExceeded);
    }
}

// Round trips MSG and CLO bodies under the client's symmetric keys in all six cases, including
// multi-chunk bodies. Each chunk is checked for size, block alignment when encrypted, token id,
// chunk type and a sequence number one above the previous chunk's.
TEST(OpcuaSecureChunkTest, MessagesRoundTripInEveryPolicyAndMode) {
    for (const auto& c : SECURED_MODES) {
        const Channel channel(*c.policy);
        const bool encrypted = c.mode == MessageSecurityMode::SignAndEncrypt;
        // 8136 = 8192 - 16 clear header - 8 sequence header - 32 HMAC is the largest body that
        // fits one Sign chunk. When encrypted, the 8176 bytes after the clear header are exactly
        // 511 blocks, holding 8 + 8135 + 1 PaddingSize byte + 32. So 8135 and 8136 sit on either
        // side of that limit.
        for (const std::size_t bodySize : {0u, 1u, 15u, 16u, 17u, 100u, 8135u, 8136u, 20000u}) {
            for (const char* type : {"MSG", "CLO"}) {
                SCOPED_TRACE(label(c) + " " + type + " body " + std::to_string(bodySize));
                const std::string body = patternBody(bodySize);
                uint32_t sequence = 100;
                const auto chunks = encodeSymmetricMessage(
                    c.mode, channel.keys.client, header(type), body, CHUNK_SIZE, sequence);
                // One sequence number per chunk, so the counter ends at 100 plus the chunk count.
                EXPECT_EQ(sequence, 100 + chunks.size());
                std::string joined;
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    const std::string& bytes = chunks[i];
                    EXPECT_LE(bytes.size(), CHUNK_SIZE);
                    if (encrypted) {
                        EXPECT_EQ((bytes.size() - CLEAR_HEADER) % SYMMETRIC_BLOCK_SIZE, 0u);
                    }
                    // The token id is read from the raw bytes without any key and must be the
                    // header's 3.
                    EXPECT_EQ(symmetricTokenId(bytes), 3u);
                    const SecureChunk opened =
                        openSymmetricChunk(c.mode, channel.keys.client, bytes);
                    EXPECT_EQ(opened.messageType, type);
                    // Only the last chunk of a message is final.
                    EXPECT_EQ(opened.chunkType,
                              i + 1 == chunks.size() ? CHUNK_FINAL : CHUNK_INTERMEDIATE);
                    EXPECT_EQ(opened.channelId, 7u);
                    EXPECT_EQ(opened.tokenId, 3u);
                    EXPECT_EQ(opened.sequenceNumber, 100 + i);
                    EXPECT_EQ(opened.requestId, 42u);
                    // Sign leaves the body readable on the wire, SignAndEncrypt does not.
                    if (opened.body.size() >= 16) {
                        EXPECT_EQ(bytes.find(opened.body) != std::string::npos, !encrypted);
                    }
                    joined += opened.body;
                }
                // Concatenating the chunk bodies in order rebuilds the message body.
                EXPECT_EQ(joined, body);
            }
        }
        // 8136 bytes is the most a chunk of 8192 carries in mode Sign; with padding less.
        uint32_t sequence = 1;
        EXPECT_EQ(encodeSymmetricMessage(c.mode, channel.keys.client, header(), patternBody(8136),
                                         CHUNK_SIZE, sequence)
                      .size(),
                  encrypted ? 2u : 1u);
        // The server's chunks open with the server keys only.
        const auto fromServer = encodeSymmetricMessage(c.mode, channel.keys.server, header(),
                                                       "response", CHUNK_SIZE, sequence);
        EXPECT_EQ(openSymmetricChunk(c.mode, channel.keys.server, fromServer.front()).body,
                  "response");
        // Opening with the other direction's keys fails the signature check and closes the
        // channel.
        EXPECT_EQ(
            refusal([&] { openSymmetricChunk(c.mode, channel.keys.client, fromServer.front()); }),
            status::BadSecurityChecksFailed);
    }
}

TEST(OpcuaSecureChunkTest, ChunkSizesTooSmallForABodyByteAreRefusedWhenBuilding) {
    const Channel channel(securityPolicyAes128Sha256RsaOaep());
    struct Case {
        MessageSecurityMode mode;
        std::size_t maxChunkSize;
        bool fits;
    };
    // Sign needs 16 + 8 + 32 = 56 bytes before any body byte, so 56 is refused and 57 carries one
    // byte per chunk, spreading "xyz" over several chunks. SignAndEncrypt needs 8 + 1 body byte +
    // 1 PaddingSize byte + 32 = 42 encrypted bytes, rounded up to 48 bytes, so 16 + 48 = 64 is the
    // least. At 63 only 47 bytes remain, and their whole blocks hold just 32.
    const Case cases[] = {
        {MessageSecurityMode::Sign, 56, false},
        {MessageSecurityMode::Sign, 57, true},
        {MessageSecurityMode::SignAndEncrypt, 63, false},
        {MessageSecurityMode::SignAndEncrypt, 64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxChunkSize);
        uint32_t sequence = 1;
        try {
            const auto chunks = encodeSymmetricMessage(c.mode, channel.keys.client, header(), "xyz",
                                                       c.maxChunkSize, sequence);
            EXPECT_TRUE(c.fits);
            for (const auto& chunk : chunks) EXPECT_LE(chunk.size(), c.maxChunkSize);
        } catch (const StatusCodeError& error) {
            EXPECT_FALSE(c.fits);
            EXPECT_EQ(error.code(), status::BadEncodingLimitsExceeded);
        }
    }
}

// Flips the lowest and the highest bit of every byte of a chunk with a 50-byte body, clear header
// included. Each change must be refused with BadSecurityChecksFailed and a closed channel.
TEST(OpcuaSecureChunkTest, EveryFlippedByteOfAMessageChunkIsRefused) {
    for (const auto& c : SECURED_MODES) {
        SCOPED_TRACE(label(c));
        const Channel channel(*c.policy);
        uint32_t sequence = 1;
        const std::string chunk = encodeSymmetricMessage(c.mode, channel.keys.client, header(),
                                                         patternBody(50), CHUNK_SIZE, sequence)
                                      .front();
        for (std::size_t offset = 0; offset < chunk.size(); ++offset) {
            for (const int bit : {0x01, 0x80}) {
                std::string changed = chunk;
                changed[offset] = static_cast<char>(changed[offset] ^ bit);
                EXPECT_EQ(
                    refusal([&] { openSymmetricChunk(c.mode, channel.keys.client, changed); }),
                    status::BadSecurityChecksFailed)
                    << "offset " << offset << " bit " << bit;
            }
        }
    }
}

// Changes one byte of a client OPN at a time. A changed policy URI and an unparseable certificate
// get their own codes; every other change gets the signature failure.
TEST(OpcuaSecureChunkTest, AnyChangeToAnOpnChunkIsRefused) {
    for (const SecurityPolicy* policy : SECURED_POLICIES) {
        SCOPED_TRACE(policy->name);
        const Channel channel(*policy);
        const std::string chunk = clientOpn(channel, patternBody(60));
        const std::size_t headerSize = opnHeaderSize(chunk);
        // Follows the layout opnHeaderSize reads: 12 bytes of message header and channel id, then
        // a 4-byte length before each string's content. So uriAt, certificateAt and thumbprintAt
        // point at content bytes.
        const std::size_t uriAt = 16;
        const std::size_t certificateAt = uriAt + policy->uri.size() + 4;
        const std::size_t certificateSize = testIdentity("client").certificate.size();
        const std::size_t thumbprintAt = certificateAt + certificateSize + 4;

        // Bytes as sent: the clear headers and the encrypted blocks.
        struct WireCase {
            const char* name;
            std::size_t offset;
            uint32_t code;
        };
        const WireCase wire[] = {
            {"message type", 0, status::BadSecurityChecksFailed},
            {"chunk type", 3, status::BadSecurityChecksFailed},
            {"message size", 4, status::BadSecurityChecksFailed},
            {"channel id", 8, status::BadSecurityChecksFailed},
            {"policy uri", uriAt + 30, status::BadSecurityPolicyRejected},
            {"certificate encoding", certificateAt, status::BadCertificateInvalid},
            {"certificate signature", certificateAt + certificateSize - 1,
             status::BadSecurityChecksFailed},
            {"receiver thumbprint", thumbprintAt + 5, status::BadSecurityChecksFailed},
            {"first encrypted byte", headerSize, status::BadSecurityChecksFailed},
            {"last encrypted byte", chunk.size() - 1, status::BadSecurityChecksFailed},
        };
        // XOR with 0x04 changes exactly one bit; the expected code depends on which field that
        // byte belongs to.
        for (const auto& w : wire) {
            SCOPED_TRACE(w.name);
            std::string changed = chunk;
            changed[w.offset] = static_cast<char>(changed[w.offset] ^ 0x04);
            EXPECT_EQ(refusal([&] { openAsymmetricChunk(channel.server, changed); }), w.code);
        }

        // Anyone can encrypt for the server's public key: a changed plaintext, encrypted anew,
        // is refused by the signature.
        const std::string plain = asymmetricDecrypt(*policy, channel.server.localPrivateKey,
                                                    std::string_view(chunk).substr(headerSize));
        // The client's 2048-bit key gives a 256-byte signature at the end of the plaintext.
        const std::size_t signatureAt = plain.size() - 256;
        struct PlainCase {
            const char* name;
            std::size_t offset;
        };
        // The plaintext starts with the 8-byte sequence header, so the 60-byte body spans offsets
        // 8 to 67, and offset 68 is the first footer byte.
        const PlainCase plainCases[] = {
            {"sequence number", 0},     {"request id", 4},
            {"body", 8 + 30},           {"padding size", 8 + 60},
            {"signature", signatureAt}, {"last signature byte", plain.size() - 1},
        };
        for (const auto& p : plainCases) {
            SCOPED_TRACE(p.name);
            std::string changed = plain;
            changed[p.offset] = static_cast<char>(changed[p.offset] ^ 0x10);
            // Encrypted again with the server's public key, the chunk decrypts without complaint,
            // so only the signature check can catch the change.
            const std::string forged =
                chunk.substr(0, headerSize) +
                asymmetricEncrypt(*policy, channel.client.remotePublicKey, changed);
            EXPECT_EQ(refusal([&] { openAsymmetricChunk(channel.server, forged); }),
                      status::BadSecurityChecksFailed);
        }
    }
}

// Checks the refusal codes when the receiver's identity, the policy or the sender's key size does
// not match. Also checks that a validly signed chunk from an unexpected certificate is accepted
// and that certificate returned.
TEST(OpcuaSecureChunkTest, OpnChunksForAnotherReceiverPolicyOrKeySizeAreRefused) {
    const SecurityPolicy& policy = securityPolicyBasic256Sha256();
    const Channel channel(policy);
    const std::string chunk = clientOpn(channel, "request");
    const AsymmetricSecurity otherServer =
        asymmetricSecurity(policy, testIdentity("other server"), testIdentity("client"));
    const AsymmetricSecurity serverOfAnotherPolicy = asymmetricSecurity(
        securityPolicyAes128Sha256RsaOaep(), testIdentity("server"), testIdentity("client"));
    // A sender whose 1024-bit key the policy does not allow (create() would refuse it).
    AsymmetricSecurity smallSender = channel.client;
    // Copying the client view and replacing only certificate and key lets the encoder sign with
    // the 1024-bit key.
    smallSender.localCertificate = testIdentity("small", 1024).certificate;
    smallSender.localPrivateKey =
        AsymmetricKey::fromPrivateKey(testIdentity("small", 1024).privateKey);
    uint32_t sequence = 1;
    const std::string fromSmall =
        encodeAsymmetricMessage(smallSender, header("OPN"), "request", CHUNK_SIZE, sequence)
            .front();

    // A server with another identity refuses a chunk addressed to this one.
    EXPECT_EQ(refusal([&] { openAsymmetricChunk(otherServer, chunk); }),
              status::BadSecurityChecksFailed);
    // The policy URI in the chunk differs from the receiver's policy.
    EXPECT_EQ(refusal([&] { openAsymmetricChunk(serverOfAnotherPolicy, chunk); }),
              status::BadSecurityPolicyRejected);
    // The 1024-bit sender certificate gets the certificate code, not the signature code.
    EXPECT_EQ(refusal([&] { openAsymmetricChunk(channel.server, fromSmall); }),
              status::BadCertificateInvalid);

    // Whoever signs with the certificate in the chunk passes: the certificate comes back for the
    // caller to check against the one it trusts.
    AsymmetricSecurity stranger = channel.client;
    stranger.localCertificate = testIdentity("stranger").certificate;
    stranger.localPrivateKey = AsymmetricKey::fromPrivateKey(testIdentity("stranger").privateKey);
    const std::string fromStranger =
        encodeAsymmetricMessage(stranger, header("OPN"), "request", CHUNK_SIZE, sequence).front();
    EXPECT_EQ(openAsymmetricChunk(channel.server, fromStranger).senderCertificate,
              testIdentity("stranger").certificate);
}

// Feeds the MSG opener chunks whose HMAC, and encryption where used, are valid but whose structure
// is broken, and expects BadSecurityChecksFailed for each.
TEST(OpcuaSecureChunkTest, AuthenticMessageChunksWithBrokenStructureAreRefused) {
    const Channel channel(securityPolicyAes256Sha256RsaPss());
    const SymmetricKeys& keys = channel.keys.client;
    constexpr auto ENCRYPT = MessageSecurityMode::SignAndEncrypt;
    constexpr auto SIGN = MessageSecurityMode::Sign;
    // Body bytes, then the padding footer as given, sized so that the encrypted part is whole
    // blocks.
    const auto withFooter = [](std::vector<uint8_t> footer) {
        // Pads the body with 'b' bytes so that sequence header, body, footer and 32-byte HMAC fill
        // whole 16-byte blocks. Example: footer {1, 1} gives 8 + 2 + 32 = 42, used = 10, so 6 'b'
        // bytes and 48 bytes in all. That is the six-byte body the last check expects.
        const std::size_t used = (8 + footer.size() + SYMMETRIC_SIGNATURE_SIZE) % 16;
        std::string bytes = plainMsgStart() + std::string(used == 0 ? 0 : 16 - used, 'b');
        for (const uint8_t byte : footer) bytes.push_back(static_cast<char>(byte));
        return bytes;
    };
    // A byte appended after sealing makes the size field and the actual length disagree while the
    // signed bytes stay intact.
    std::string tooLong = sealMsg(ENCRYPT, keys, withFooter({0}));
    tooLong.push_back('x');
    // Footer {0} gives 48 sealed bytes; 8 more with the size field patched to match leave sizes
    // that agree, but 56 bytes after the clear header is not whole blocks.
    std::string notWholeBlocks = sealMsg(ENCRYPT, keys, withFooter({0})) + std::string(8, 'x');
    BinaryWriter size;
    size.writeUInt32(static_cast<uint32_t>(notWholeBlocks.size()));
    notWholeBlocks.replace(4, 4, size.bytes());

    struct Case {
        const char* name;
        MessageSecurityMode mode;
        std::string chunk;
    };
    // The first case puts 8 bytes of 0x0F after the sequence header. 8 + 8 + 32 = 48 is whole
    // blocks, yet a PaddingSize of 15 needs 16 footer bytes and so reaches into the sequence
    // header. The last two cases are not sealed at all.
    const Case cases[] = {
        {"padding reaching into the sequence header", ENCRYPT,
         sealMsg(ENCRYPT, keys, plainMsgStart() + std::string(8, '\x0F'))},
        {"padding byte differing from the size", ENCRYPT,
         sealMsg(ENCRYPT, keys, withFooter({5, 5, 5, 9, 5, 5}))},
        {"PaddingSize differing from the padding", ENCRYPT,
         sealMsg(ENCRYPT, keys, withFooter({4, 3, 3, 3}))},
        {"size field longer than the chunk", ENCRYPT, tooLong},
        {"encrypted part not whole blocks", ENCRYPT, notWholeBlocks},
        {"no sequence header", SIGN, sealMsg(SIGN, keys, plainMsgStart().substr(0, 16))},
        {"OPN in a symmetric chunk", SIGN, sealMsg(SIGN, keys, plainMsgStart("OPN"))},
        {"ERR in a symmetric chunk", SIGN, sealMsg(SIGN, keys, plainMsgStart("ERR"))},
        {"shorter than its header", SIGN, plainMsgStart().substr(0, 10)},
        {"empty", ENCRYPT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { openSymmetricChunk(c.mode, keys, c.chunk); }),
                  status::BadSecurityChecksFailed);
    }
    // The same helpers make a chunk that opens, so the refusals above are about the structure.
    EXPECT_EQ(openSymmetricChunk(ENCRYPT, keys, sealMsg(ENCRYPT, keys, withFooter({1, 1}))).body,
              std::string(6, 'b'));
}

// Hand-seals OPN plaintexts with a correct signature but a wrong padding footer, for 2048-bit and
// 4096-bit server keys.
TEST(OpcuaSecureChunkTest, AuthenticOpnChunksWithBrokenPaddingAreRefused) {
    for (const int serverBits : {2048, 4096}) {
        SCOPED_TRACE(serverBits);
        const Channel channel(securityPolicyBasic256Sha256(), serverBits);
        const std::string chunk = clientOpn(channel, "request");
        const std::string clearHeader = chunk.substr(0, opnHeaderSize(chunk));
        // Bytes 16 to 23 of plainMsgStart: sequence number 1 and request id 42.
        const std::string start = std::string(plainMsgStart()).substr(16);  // sequence header
        // A zero ExtraPaddingSize byte, which the footer carries only with the 4096-bit server
        // key.
        const std::string extra = serverBits > 2048 ? std::string(1, '\0') : "";
        struct Case {
            const char* name;
            std::string plain;
            bool extraPaddingByteOnly;  // meaningful only where the footer has that byte
        };
        // The cases: PaddingSize 9 with only two body bytes before the footer; a 7 among padding
        // bytes of 2; a footer of three bytes that leaves only 4 bytes for the 8-byte sequence
        // header; and, with no extra byte appended, the last 0x01 read as ExtraPaddingSize, asking
        // for 256 more padding bytes than the plaintext has.
        const Case cases[] = {
            {"padding beyond the body", start + "ab" + std::string(3, '\x09') + extra, false},
            {"padding byte differing", start + "ab" + "\x02\x07\x02" + extra, false},
            {"nothing but padding", start.substr(0, 4) + "\x02\x02\x02" + extra, false},
            {"extra padding byte claiming 256 more", start + "ab" + "\x01\x01\x01", true},
        };
        for (const auto& c : cases) {
            // The 256-more case applies only where the footer has an ExtraPaddingSize byte.
            if (c.extraPaddingByteOnly && extra.empty()) continue;
            SCOPED_TRACE(c.name);
            EXPECT_EQ(refusal([&] {
                          openAsymmetricChunk(channel.server,
                                              sealOpn(channel.client, clearHeader, c.plain));
                      }),
                      status::BadSecurityChecksFailed);
        }
        // The same helper makes a chunk that opens, so the refusals above are about the padding.
        EXPECT_EQ(openAsymmetricChunk(channel.server, sealOpn(channel.client, clearHeader,
                                                              start + "ab" + "\x01\x01" + extra))
                      .chunk.body,
                  "ab");
    }
}

// Checks the OPN footer against the numbers in the comment below. With a 4096-bit server key, the
// 300 padding bytes need a second size byte.
TEST(OpcuaSecureChunkTest, OpnFooterCarriesTheExtraPaddingByteAboveTwoThousandBits) {
    struct Case {
        int serverBits;
        std::size_t plainBlock;
        std::size_t padding;  // for a body of 374 bytes and a 256-byte signature
    };
    // 8 + 374 + 1 + 3 + 256 = 642 = 3 * 214; 8 + 374 + 2 + 300 + 256 = 940 = 2 * 470.
    const Case cases[] = {{2048, 214, 3}, {4096, 470, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverBits);
        const Channel channel(securityPolicyBasic256Sha256(), c.serverBits);
        const std::string body = patternBody(374);
        const std::string chunk = clientOpn(channel, body);
        const std::size_t headerSize = opnHeaderSize(chunk);
        // Plaintext blocks times ciphertext block size: 642 / 214 = 3 blocks of 256 bytes, or 940
        // / 470 = 2 blocks of 512 bytes.
        EXPECT_EQ(chunk.size() - headerSize,
                  (8 + 374 + c.padding + (c.serverBits > 2048 ? 2 : 1) + 256) / c.plainBlock *
                      static_cast<std::size_t>(c.serverBits / 8));
        const std::string plain =
            asymmetricDecrypt(securityPolicyBasic256Sha256(), channel.server.localPrivateKey,
                              std::string_view(chunk).substr(headerSize));
        ASSERT_EQ(plain.size() % c.plainBlock, 0u);
        EXPECT_EQ(plain.substr(8, 374), body);
        // PaddingSize and every padding byte hold the low byte of the count: 3, or 300 & 0xFF =
        // 44.
        const auto low = static_cast<char>(c.padding & 0xFF);
        EXPECT_EQ(plain.substr(8 + 374, 1 + c.padding), std::string(1 + c.padding, low));
        std::size_t signatureAt = 8 + 374 + 1 + c.padding;
        if (c.serverBits > 2048) {
            // ExtraPaddingSize holds the high byte, 300 >> 8 = 1, and the signature starts after
            // it.
            EXPECT_EQ(static_cast<uint8_t>(plain[signatureAt]), c.padding >> 8);
            ++signatureAt;
        }
        EXPECT_EQ(plain.size() - signatureAt, 256u);
    }
}

// Decrypts a SignAndEncrypt chunk by hand. It checks the padding bytes, and checks that an
// HMAC-SHA256 over clear header, sequence header, body and padding equals the last 32 bytes.
TEST(OpcuaSecureChunkTest, EncryptedMessageChunkIsPaddedToBlocksAndSignedOverThePadding) {
    const Channel channel(securityPolicyAes128Sha256RsaOaep());
    const SymmetricKeys& keys = channel.keys.client;
    uint32_t sequence = 1;
    const std::string chunk =
        encodeSymmetricMessage(MessageSecurityMode::SignAndEncrypt, keys, header(), patternBody(50),
                               CHUNK_SIZE, sequence)
            .front();
    // 8 + 50 + 1 + 5 + 32 = 96: five padding bytes after the PaddingSize byte.
    ASSERT_EQ(chunk.size(), CLEAR_HEADER + 96);
    const std::string plain =
        chunk.substr(0, CLEAR_HEADER) + symmetricDecrypt(keys, chunk.substr(CLEAR_HEADER));
    EXPECT_EQ(plain.substr(CLEAR_HEADER + 8, 50), patternBody(50));
    // The PaddingSize byte and the five padding bytes all hold 5.
    EXPECT_EQ(plain.substr(CLEAR_HEADER + 58, 6), std::string(6, '\x05'));

    unsigned char mac[32];
    std::size_t macLength = 0;
    // EVP_Q_mac computes the HMAC-SHA256 with the signing key in one call and returns null on
    // failure.
    ASSERT_NE(
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keys.signingKey.data(),
                  keys.signingKey.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                  plain.size() - 32, mac, sizeof mac, &macLength),
        nullptr);
    EXPECT_EQ(plain.substr(plain.size() - 32), std::string(reinterpret_cast<char*>(mac), 32));
}

// With policy None, the encoders must produce the same bytes as encodeSecureMessage and advance
// the sequence counter the same way, and the openers must read what decodeSecureChunk reads.
TEST(OpcuaSecureChunkTest, PolicyNoneBuildsAndReadsTheSameChunksAsBefore) {
    const AsymmetricSecurity none;
    for (const std::size_t bodySize : {0u, 100u, 20000u}) {
        SCOPED_TRACE(bodySize);
        const std::string body = patternBody(bodySize);
        SecureChunk opn = header("OPN");
        // encodeSecureMessage writes the URI the chunk holds, so None's URI is set here to match
        // what the asymmetric encoder writes with a default AsymmetricSecurity.
        opn.securityPolicyUri = securityPolicyNone().uri;
        uint32_t before = 5;
        uint32_t after = 5;
        EXPECT_EQ(encodeAsymmetricMessage(none, header("OPN"), body, CHUNK_SIZE, after),
                  encodeSecureMessage(opn, body, CHUNK_SIZE, before));
        EXPECT_EQ(after, before);
        // Mode None takes empty keys.
        const auto msg = encodeSymmetricMessage(MessageSecurityMode::None, {}, header(), body,
                                                CHUNK_SIZE, after);
        EXPECT_EQ(msg, encodeSecureMessage(header(), body, CHUNK_SIZE, before));
        const SecureChunk opened = openSymmetricChunk(MessageSecurityMode::None, {}, msg.front());
        EXPECT_EQ(opened.body, decodeSecureChunk(msg.front()).body);
        // Opening the MSG chunk through the asymmetric opener still gives the same sequence
        // number.
        EXPECT_EQ(openAsymmetricChunk(none, msg.front()).chunk.sequenceNumber,
                  opened.sequenceNumber);
    }
}

}  // namespace
