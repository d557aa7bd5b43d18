// Secured chunks and key derivation cross-checked with node-opcua's own security functions
// (tests/opcua/peer/crypto-check.js): node-opcua derives the same keys, opens what Vantrel builds,
// and Vantrel opens and verifies what node-opcua builds.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "NodeOpcuaPeer.h"
#include "SecurityTestIdentities.h"
#include "opcua/AsymmetricChunk.h"
#include "opcua/AsymmetricCrypto.h"
#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/KeyDerivation.h"
#include "opcua/SymmetricChunk.h"
#include "opcua/UserTokenEncryption.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace opcua;
using opcuatest::testIdentity;

namespace {

std::string toHex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex.push_back(digits[static_cast<uint8_t>(c) >> 4]);
        hex.push_back(digits[static_cast<uint8_t>(c) & 0xF]);
    }
    return hex;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Runs crypto-check.js over the values and returns what it wrote.
std::map<std::string, std::string> nodeOpcuaCheck(
    const std::map<std::string, std::string>& values) {
    const testsupport::TempDir dir("vantrel-crypto-check");
    std::string input;
    for (const auto& [name, bytes] : values) input += name + "=" + toHex(bytes) + "\n";
    testsupport::writeFile(dir.path() + "/input", input);
    testsupport::Process node;
    node.start({"node", opcuatest::NodeOpcuaPeer::peerDirectory() + "/crypto-check.js",
                dir.path() + "/input", dir.path() + "/output"},
               dir.path() + "/stdout", dir.path() + "/stderr");
    const auto status = node.waitForExit(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << testsupport::readFile(dir.path() + "/stderr");
    std::map<std::string, std::string> results;
    if (status != 0) return results;
    std::istringstream lines(testsupport::readFile(dir.path() + "/output"));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            results[line.substr(0, equals)] = fromHex(std::string_view(line).substr(equals + 1));
        }
    }
    return results;
}

std::string concatenated(const SymmetricKeys& keys) {
    return keys.signingKey + keys.encryptingKey + keys.initializationVector;
}

TEST(OpcuaSecureChunkPeerTest, NodeOpcuaOpensOurChunksAndWeOpenItsOwn) {
    ASSERT_TRUE(opcuatest::NodeOpcuaPeer::available())
        << "node-opcua peer not installed: run scripts/install-opcua-peer.sh";
    const auto& client = testIdentity("client");
    const auto& server = testIdentity("server");
    for (const SecurityPolicy* policy :
         {&securityPolicyBasic256Sha256(), &securityPolicyAes128Sha256RsaOaep(),
          &securityPolicyAes256Sha256RsaPss()}) {
        SCOPED_TRACE(policy->name);
        const AsymmetricSecurity clientSide =
            opcuatest::asymmetricSecurity(*policy, client, server);
        const std::string clientNonce = randomBytes(32);
        const std::string serverNonce = randomBytes(32);
        const ChannelKeys keys = deriveChannelKeys(*policy, clientNonce, serverNonce);

        SecureChunk header;
        header.messageType = "MSG";
        header.channelId = 11;
        header.tokenId = 2;
        header.requestId = 5;
        uint32_t sequence = 1;
        const std::string requestBody = "a request body of some length, beyond one AES block";
        const std::string msgEncrypted =
            encodeSymmetricMessage(MessageSecurityMode::SignAndEncrypt, keys.client, header,
                                   requestBody, 8192, sequence)
                .front();
        const std::string msgSigned = encodeSymmetricMessage(
            MessageSecurityMode::Sign, keys.client, header, requestBody, 8192, sequence)[0];
        const std::string opnBody = "the OpenSecureChannel request";
        const std::string opn =
            encodeAsymmetricMessage(clientSide, header, opnBody, 8192, sequence).front();
        BinaryReader opnReader(opn);
        opnReader.skip(12);
        for (int field = 0; field < 3; ++field) opnReader.readString();
        BinaryWriter opnHeaderSize;
        opnHeaderSize.writeUInt32(static_cast<uint32_t>(opnReader.position()));

        BinaryWriter replyStart;
        replyStart.writeBytes("MSGF");
        replyStart.writeUInt32(0);
        replyStart.writeUInt32(11);
        replyStart.writeUInt32(2);
        replyStart.writeUInt32(77);
        replyStart.writeUInt32(5);
        replyStart.writeBytes("the response, secured by node-opcua");
        const std::string data = "bytes node-opcua signs and encrypts";

        auto results = nodeOpcuaCheck({
            {"policyUri", std::string(policy->uri)},
            {"clientNonce", clientNonce},
            {"serverNonce", serverNonce},
            {"msgEncrypted", msgEncrypted},
            {"msgSigned", msgSigned},
            {"opn", opn},
            {"opnHeaderSize", opnHeaderSize.bytes()},
            {"serverPrivateKey", server.privateKey},
            {"clientCertificate", client.certificate},
            {"data", data},
            {"replyStart", replyStart.bytes()},
        });

        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results["clientKeys"], concatenated(keys.client));
        EXPECT_EQ(results["serverKeys"], concatenated(keys.server));
        EXPECT_EQ(results["msgEncryptedOk"], std::string(1, '\1'));
        EXPECT_EQ(results["msgEncryptedPlain"].substr(0, 16), msgEncrypted.substr(0, 16));
        EXPECT_EQ(results["msgEncryptedPlain"].substr(24, requestBody.size()), requestBody);
        EXPECT_EQ(results["msgSignedOk"], std::string(1, '\1'));
        EXPECT_EQ(results["opnOk"], std::string(1, '\1'));
        EXPECT_EQ(results["opnPlain"].substr(8, opnBody.size()), opnBody);

        const AsymmetricKey serverPublicKey = AsymmetricKey::fromCertificate(server.certificate);
        const AsymmetricKey clientPrivateKey = AsymmetricKey::fromPrivateKey(client.privateKey);
        EXPECT_TRUE(asymmetricVerify(*policy, serverPublicKey, data, results["dataSignature"]));
        EXPECT_EQ(asymmetricDecrypt(*policy, clientPrivateKey, results["dataEncrypted"]), data);
        const SecureChunk reply =
            openSymmetricChunk(MessageSecurityMode::SignAndEncrypt, keys.server, results["reply"]);
        EXPECT_EQ(reply.body, "the response, secured by node-opcua");
        EXPECT_EQ(reply.sequenceNumber, 77u);
    }
}

}  // namespace
