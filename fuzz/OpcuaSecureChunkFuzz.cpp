// Feeds arbitrary bytes as secured chunks a server sends. The first byte picks the policy
// (selector % 3: Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss) and the chunk
// ((selector / 3) % 3: an OPN chunk opened with the fixed RSA identity of OpcuaSecureChunkKeys.h,
// which stands for both ends; a MSG chunk in mode Sign; one in SignAndEncrypt, opened with the
// server keys of fixed nonces); the rest is the chunk. A body that opens goes on to the response
// decoder of its type id. With the high bit of the selector set, the rest is a message body
// instead, secured and opened again: it must come back unchanged. Refused input must end in a
// StatusCodeError.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OpcuaResponseDecoding.h"
#include "OpcuaSecureChunkKeys.h"
#include "opcua/AsymmetricChunk.h"
#include "opcua/BinaryReader.h"
#include "opcua/ChannelMessages.h"
#include "opcua/KeyDerivation.h"
#include "opcua/NodeId.h"
#include "opcua/ReadMessages.h"
#include "opcua/ServiceHeaders.h"
#include "opcua/SessionMessages.h"
#include "opcua/StatusCodeError.h"
#include "opcua/SymmetricChunk.h"

namespace {

using namespace opcua;

constexpr std::size_t CHUNK_SIZE = 8192;

struct FuzzKeys {
    const SecurityPolicy* policy;
    AsymmetricSecurity asymmetric;
    SymmetricKeys server;
};

// Made on first use and kept: loading the RSA key for every input would dominate the run.
const FuzzKeys& fuzzKeys(std::size_t index) {
    static const std::array<FuzzKeys, 3> keys = [] {
        const SecurityPolicy* policies[] = {&securityPolicyBasic256Sha256(),
                                            &securityPolicyAes128Sha256RsaOaep(),
                                            &securityPolicyAes256Sha256RsaPss()};
        const std::string clientNonce(32, '\x11');
        const std::string serverNonce(32, '\x22');
        std::array<FuzzKeys, 3> made;
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i].policy = policies[i];
            made[i].asymmetric = AsymmetricSecurity::create(
                *policies[i], fuzzkeys::CERTIFICATE, fuzzkeys::PRIVATE_KEY, fuzzkeys::CERTIFICATE);
            made[i].server = deriveChannelKeys(*policies[i], clientNonce, serverNonce).server;
        }
        return made;
    }();
    return keys[index];
}

// Secures body and opens the chunks again; anything but the same body back is a fault.
void roundTrip(const FuzzKeys& keys, unsigned kind, std::string_view body) {
    SecureChunk header;
    header.channelId = 1;
    header.tokenId = 1;
    header.requestId = 1;
    uint32_t sequence = 1;
    std::string joined;
    if (kind == 0) {
        for (const auto& chunk :
             encodeAsymmetricMessage(keys.asymmetric, header, body, CHUNK_SIZE, sequence)) {
            joined += openAsymmetricChunk(keys.asymmetric, chunk).chunk.body;
        }
    } else {
        const auto mode =
            kind == 1 ? MessageSecurityMode::Sign : MessageSecurityMode::SignAndEncrypt;
        header.messageType = "MSG";
        for (const auto& chunk :
             encodeSymmetricMessage(mode, keys.server, header, body, CHUNK_SIZE, sequence)) {
            joined += openSymmetricChunk(mode, keys.server, chunk).body;
        }
    }
    if (joined != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned selector = data[0];
    const FuzzKeys& keys = fuzzKeys((selector & 0x7F) % 3);
    const unsigned kind = ((selector & 0x7F) / 3) % 3;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        if ((selector & 0x80) != 0) {
            roundTrip(keys, kind, input);
            return 0;
        }
        const SecureChunk opened =
            kind == 0 ? openAsymmetricChunk(keys.asymmetric, input).chunk
                      : openSymmetricChunk(kind == 1 ? MessageSecurityMode::Sign
                                                     : MessageSecurityMode::SignAndEncrypt,
                                           keys.server, input);
        decodeAnyResponse(opened.body);
    } catch (const StatusCodeError&) {
    }
    return 0;
}
