#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "opcua/SecurityPolicy.h"

namespace opcua {

// Algorithm uris of the user token secret (OPC UA Part 4, 7.41.2.3): RSA-OAEP with SHA-1 under
// Basic256Sha256 and Aes128_Sha256_RsaOaep, RSA-OAEP with SHA-256 under Aes256_Sha256_RsaPss.
inline constexpr const char* RSA_OAEP_URI = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
inline constexpr const char* RSA_OAEP_SHA256_URI =
    "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// The algorithm uri of the user token secret under policy (not None).
const char* userTokenEncryptionUri(const SecurityPolicy& policy);

// The user name token secret (OPC UA Part 4, 7.41.2.3): the UInt32 length of password and nonce,
// the password and the server nonce, encrypted with the asymmetric encryption of policy (not
// None) under the public key of the server certificate (DER), block by block. Throws
// StatusCodeError BadCertificateInvalid for an unreadable certificate.
std::string encryptUserPassword(const SecurityPolicy& policy, std::string_view serverCertificate,
                                std::string_view password, std::string_view serverNonce);

// Random bytes from OpenSSL, for nonces.
std::string randomBytes(std::size_t count);

}  // namespace opcua
