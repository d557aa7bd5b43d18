#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace opcua {

// Algorithm uri of the user token secret under the Basic256Sha256 token policy.
inline constexpr const char* RSA_OAEP_URI = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";

// The user name token secret for Basic256Sha256 (OPC UA Part 4, 7.41.2.3): RSA-OAEP with SHA-1,
// under the public key of the server certificate (DER), over the UInt32 length of password and
// nonce, the password and the server nonce. Longer plaintexts are split into key-sized blocks.
std::string encryptUserPassword(std::string_view serverCertificate, std::string_view password,
                                std::string_view serverNonce);

// Random bytes from OpenSSL, for nonces.
std::string randomBytes(std::size_t count);

}  // namespace opcua
