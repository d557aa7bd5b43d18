#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace opcua {

// MessageSecurityMode (OPC UA Part 4, 7.15), with its values on the wire.
enum class MessageSecurityMode : uint32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

// "None", "Sign", "SignAndEncrypt" ("Invalid" for anything else).
std::string_view messageSecurityModeName(MessageSecurityMode mode);
// The mode of one of those names (case-sensitive); nothing for "Invalid" or an unknown name.
std::optional<MessageSecurityMode> findMessageSecurityMode(std::string_view name);

enum class AsymmetricSignatureAlgorithm {
    None,
    RsaPkcs15Sha256,  // RSA PKCS#1 v1.5 over a SHA-256 digest
    RsaPssSha256,     // RSA-PSS, SHA-256, MGF1 with SHA-256, 32 bytes of salt
};

enum class AsymmetricEncryptionAlgorithm {
    None,
    RsaOaepSha1,    // RSA-OAEP, SHA-1 and MGF1 with SHA-1: 42 bytes of every block are padding
    RsaOaepSha256,  // RSA-OAEP, SHA-256 and MGF1 with SHA-256: 66 bytes of every block
};

// The symmetric algorithms are the same for every policy here: HMAC-SHA256 signatures of
// SYMMETRIC_SIGNATURE_SIZE bytes under a key of SYMMETRIC_SIGNING_KEY_LENGTH bytes, and AES-CBC
// without padding of its own, with blocks and initialization vectors of SYMMETRIC_BLOCK_SIZE.
inline constexpr std::size_t SYMMETRIC_SIGNATURE_SIZE = 32;
inline constexpr std::size_t SYMMETRIC_SIGNING_KEY_LENGTH = 32;
inline constexpr std::size_t SYMMETRIC_BLOCK_SIZE = 16;

// One security policy of OPC UA Part 7 for RSA certificates (the policy None included).
struct SecurityPolicy {
    std::string_view name;  // "Basic256Sha256"
    std::string_view uri;   // "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"
    AsymmetricSignatureAlgorithm asymmetricSignature;
    AsymmetricEncryptionAlgorithm asymmetricEncryption;
    std::size_t encryptingKeyLength;  // AES key bytes: 16 or 32; 0 for None
    std::size_t nonceLength;          // SecureChannelNonceLength: 32; 0 for None
    int minAsymmetricKeyBits;         // limits on the RSA keys of both certificates
    int maxAsymmetricKeyBits;

    bool isNone() const { return asymmetricSignature == AsymmetricSignatureAlgorithm::None; }
};

const SecurityPolicy& securityPolicyNone();
const SecurityPolicy& securityPolicyBasic256Sha256();
const SecurityPolicy& securityPolicyAes128Sha256RsaOaep();
const SecurityPolicy& securityPolicyAes256Sha256RsaPss();

// Every policy this client speaks, None first.
std::span<const SecurityPolicy> securityPolicies();

// The policy with this URI or short name ("Aes128_Sha256_RsaOaep"); nullptr when unknown.
const SecurityPolicy* findSecurityPolicy(std::string_view uriOrName);

}  // namespace opcua
