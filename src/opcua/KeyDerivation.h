#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "opcua/SecurityPolicy.h"
#include "opcua/SymmetricCrypto.h"

namespace opcua {

// P_SHA256(secret, seed) of OPC UA Part 6, 6.7.5: the TLS 1.2 pseudo-random function (RFC 5246,
// 5) without a label, A(0) = seed, A(i) = HMAC(secret, A(i-1)), output HMAC(secret, A(1) + seed)
// + HMAC(secret, A(2) + seed) + ... cut to length bytes.
std::string pSha256(std::string_view secret, std::string_view seed, std::size_t length);

// The keys of one side from P_SHA256(secret, seed): signing key (32 bytes), then the encrypting
// key (policy.encryptingKeyLength), then the IV (16), in that order from offset 0.
SymmetricKeys deriveSymmetricKeys(const SecurityPolicy& policy, std::string_view secret,
                                  std::string_view seed);

// Both sides' keys of one token (OPC UA Part 6, 6.7.5). The client signs and encrypts what it
// sends with client = P(serverNonce, clientNonce) and checks what it receives with
// server = P(clientNonce, serverNonce); the server the other way round.
struct ChannelKeys {
    SymmetricKeys client;
    SymmetricKeys server;
};

// Throws StatusCodeError BadNonceInvalid unless both nonces have policy.nonceLength bytes, and
// BadSecurityPolicyRejected for the policy None.
ChannelKeys deriveChannelKeys(const SecurityPolicy& policy, std::string_view clientNonce,
                              std::string_view serverNonce);

}  // namespace opcua
