// The secured channel against a scripted server that secures its chunks with the crypto layer and
// misbehaves on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedUaServer.h"
#include "SecurityTestIdentities.h"
#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/ChannelMessages.h"
#include "opcua/ExtensionObject.h"
#include "opcua/KeyDerivation.h"
#include "opcua/SecureChannel.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"
#include "opcua/SymmetricChunk.h"
#include "opcua/UserTokenEncryption.h"

using namespace opcua;
using namespace std::chrono_literals;
using opcuatest::ScriptedConnection;
using opcuatest::ScriptedUaServer;
using opcuatest::testIdentity;

namespace {

const SecurityPolicy& policy() { return securityPolicyAes256Sha256RsaPss(); }
constexpr MessageSecurityMode MODE = MessageSecurityMode::SignAndEncrypt;

ChannelSecurity clientSecurity() {
    ChannelSecurity security;
    security.policy = &policy();
    security.mode = MODE;
    security.certificate = testIdentity("client").certificate;
    security.privateKey = testIdentity("client").privateKey;
    security.serverCertificate = testIdentity("server").certificate;
    return security;
}

std::string typed(uint32_t typeId, std::string_view body) {
    BinaryWriter writer;
    encode(writer, NodeId(0, typeId));
    writer.writeBytes(body);
    return writer.take();
}

// The client nonce of an OpenSecureChannel request body.
std::string clientNonceOf(std::string_view body) {
    BinaryReader reader(body);
    decodeNodeId(reader);  // type id
    decodeNodeId(reader);  // authentication token
    reader.readInt64();    // timestamp
    reader.readUInt32();   // request handle
    reader.readUInt32();   // return diagnostics
    reader.readString();   // audit entry id
    reader.readUInt32();   // timeout hint
    decodeExtensionObject(reader);
    reader.readUInt32();  // client protocol version
    reader.readUInt32();  // request type
    EXPECT_EQ(reader.readUInt32(), static_cast<uint32_t>(MODE));
    return reader.readString();
}

// The server side of the channel: reads the client's chunks with the server's keys and answers
// OpenSecureChannel signed by `signer` (the server itself unless a test says otherwise).
class SecuredServerSide {
  public:
    explicit SecuredServerSide(ScriptedConnection& peer,
                               const CertificateAndKey& signer = testIdentity("server"))
        : m_peer(peer),
          m_reader(opcuatest::asymmetricSecurity(policy(), testIdentity("server"),
                                                 testIdentity("client"))),
          m_signer(opcuatest::asymmetricSecurity(policy(), signer, testIdentity("client"))) {}

    // Reads the next chunk: an OpenSecureChannel is answered with a new token of lifetimeMs; a
    // MSG request is returned (opened with the current token's client keys).
    SecureChunk next(uint32_t lifetimeMs) {
        const std::string raw = m_peer.readMessage();
        if (raw.empty()) throw std::runtime_error("client closed the connection");
        if (raw.compare(0, 3, "OPN") != 0) {
            return openSymmetricChunk(MODE, m_keys.at(symmetricTokenId(raw)).client, raw);
        }
        const OpenedAsymmetricChunk request = openAsymmetricChunk(m_reader, raw);
        const std::string serverNonce = randomBytes(policy().nonceLength);
        OpenSecureChannelResponse response;
        response.header.timestamp = DateTime::now();
        response.channelId = m_peer.channelId;
        response.tokenId = ++m_peer.tokenId;
        response.createdAt = DateTime::now();
        response.revisedLifetimeMs = lifetimeMs;
        response.serverNonce = serverNonce;
        m_keys[response.tokenId] =
            deriveChannelKeys(policy(), clientNonceOf(request.chunk.body), serverNonce);
        BinaryWriter body;
        encode(body, response);
        SecureChunk header;
        header.channelId = m_peer.channelId;
        header.requestId = request.chunk.requestId;
        for (const auto& chunk : encodeAsymmetricMessage(
                 m_signer, header, typed(typeids::OpenSecureChannelResponse, body.bytes()), 65536,
                 m_peer.sequenceNumber)) {
            m_peer.send(chunk);
        }
        return request.chunk;
    }

    // Answers a request with body, secured with the server keys of token tokenId.
    void answer(const SecureChunk& request, uint32_t tokenId, std::string_view body) {
        SecureChunk header;
        header.messageType = "MSG";
        header.channelId = m_peer.channelId;
        header.tokenId = tokenId;
        header.requestId = request.requestId;
        for (const auto& chunk : encodeSymmetricMessage(MODE, m_keys.at(tokenId).server, header,
                                                        typed(typeids::ReadResponse, body), 65536,
                                                        m_peer.sequenceNumber)) {
            m_peer.send(chunk);
        }
    }

  private:
    ScriptedConnection& m_peer;
    AsymmetricSecurity m_reader;
    AsymmetricSecurity m_signer;
    std::map<uint32_t, ChannelKeys> m_keys;
};

ChannelSettings settings() {
    ChannelSettings settings;
    settings.requestTimeout = 5s;
    return settings;
}

// The background thread renews the token; a renewal that never comes fails the test.
void waitForRenewals(const SecureChannel& channel, uint64_t renewals) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (channel.renewals() < renewals) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no renewal " << renewals;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(OpcuaSecuredChannelTest, AnswerFromAnotherCertificateIsRefused) {
    // The impostor signs correctly with its own key and names the client as receiver: only the
    // comparison with the certificate the request was encrypted for catches it.
    ScriptedUaServer server([](ScriptedConnection& peer) {
        peer.acknowledgeHello();
        SecuredServerSide(peer, testIdentity("impostor")).next(600000);
        peer.readMessage();
    });
    SecureChannel channel(settings());
    try {
        channel.open("127.0.0.1", static_cast<uint16_t>(server.port()), server.url(),
                     clientSecurity());
        FAIL() << "channel opened with an answer of another server";
    } catch (const DisconnectError& error) {
        EXPECT_EQ(error.code(), status::BadSecurityChecksFailed) << error.what();
    }
    EXPECT_FALSE(channel.isOpen());
    server.finish();
}

TEST(OpcuaSecuredChannelTest, PreviousTokenIsReadUntilTheNextRenewal) {
    // Short tokens make the client renew twice; a request after each renewal is answered under
    // token 1: accepted after the first renewal, refused after the second.
    ScriptedUaServer server([](ScriptedConnection& peer) {
        peer.acknowledgeHello();
        SecuredServerSide side(peer);
        const uint32_t lifetimes[] = {400, 1500, 600000};
        int opened = 0;
        int answered = 0;
        while (answered < 2) {
            const SecureChunk chunk = side.next(lifetimes[std::min(opened, 2)]);
            if (chunk.messageType == "OPN") {
                ++opened;
                continue;
            }
            EXPECT_EQ(chunk.tokenId, peer.tokenId) << "request under an old token";
            side.answer(chunk, 1, "answer " + std::to_string(++answered));
        }
        peer.readMessage();
    });
    SecureChannel channel(settings());
    channel.open("127.0.0.1", static_cast<uint16_t>(server.port()), server.url(), clientSecurity());

    waitForRenewals(channel, 1);
    const SecureChannel::Response first = channel.request(typeids::ReadRequest, "");
    EXPECT_EQ(channel.tokenId(), 2u);
    EXPECT_EQ(first.body, "answer 1");

    waitForRenewals(channel, 2);
    try {
        const SecureChannel::Response second = channel.request(typeids::ReadRequest, "");
        FAIL() << "answer under a token two renewals old taken: " << second.body;
    } catch (const DisconnectError& error) {
        EXPECT_EQ(error.code(), status::BadSecureChannelTokenUnknown) << error.what();
    }
    EXPECT_EQ(channel.tokenId(), 3u);
    EXPECT_FALSE(channel.isOpen());
    channel.close();
    server.finish();
}

}  // namespace
