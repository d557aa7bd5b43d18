#include "opcua/UserTokenEncryption.h"

#include <openssl/rand.h>

#include "opcua/AsymmetricCrypto.h"
#include "opcua/AsymmetricKey.h"
#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

const char* userTokenEncryptionUri(const SecurityPolicy& policy) {
    return policy.asymmetricEncryption == AsymmetricEncryptionAlgorithm::RsaOaepSha256
               ? RSA_OAEP_SHA256_URI
               : RSA_OAEP_URI;
}

std::string encryptUserPassword(const SecurityPolicy& policy, std::string_view serverCertificate,
                                std::string_view password, std::string_view serverNonce) {
    if (policy.isNone()) {
        throw StatusCodeError(status::BadSecurityPolicyRejected, "no encryption under None");
    }
    const AsymmetricKey key = AsymmetricKey::fromCertificate(serverCertificate);
    BinaryWriter plain;
    plain.writeUInt32(static_cast<uint32_t>(password.size() + serverNonce.size()));
    plain.writeBytes(password);
    plain.writeBytes(serverNonce);
    return asymmetricEncrypt(policy, key, plain.bytes());
}

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw StatusCodeError(status::BadInternalError, "no random bytes");
    }
    return bytes;
}

}  // namespace opcua
