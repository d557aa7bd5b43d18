#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "opcua/AsymmetricKey.h"
#include "opcua/SecurityPolicy.h"

namespace opcua {

// The asymmetric algorithms of a security policy (not None) through OpenSSL's EVP interface.
// Failures of OpenSSL and unusable keys throw StatusCodeError BadSecurityChecksFailed.

// Signature of data with the sender's private key: RSA PKCS#1 v1.5 or RSA-PSS (salt 32, MGF1
// SHA-256) over the SHA-256 digest of data. The signature has privateKey.size() bytes.
std::string asymmetricSign(const SecurityPolicy& policy, const AsymmetricKey& privateKey,
                           std::string_view data);
// True when signature is a valid signature of data under the sender's public key.
bool asymmetricVerify(const SecurityPolicy& policy, const AsymmetricKey& publicKey,
                      std::string_view data, std::string_view signature);

// Plaintext bytes per encrypted block under the receiver's key: the key size less the OAEP
// overhead (42 bytes with SHA-1, 66 with SHA-256). The encrypted block has key.size() bytes.
std::size_t asymmetricPlainTextBlockSize(const SecurityPolicy& policy, const AsymmetricKey& key);

// RSA-OAEP with the receiver's public key, block by block: every asymmetricPlainTextBlockSize
// bytes of plain (the last block may be shorter) become one block of publicKey.size() bytes.
std::string asymmetricEncrypt(const SecurityPolicy& policy, const AsymmetricKey& publicKey,
                              std::string_view plain);
// The reverse with the receiver's private key; encrypted must be a whole number of blocks.
std::string asymmetricDecrypt(const SecurityPolicy& policy, const AsymmetricKey& privateKey,
                              std::string_view encrypted);

}  // namespace opcua
