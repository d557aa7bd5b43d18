/*
 * Builds and opens the single OPN chunk that carries an OPC UA OpenSecureChannel message under
 * asymmetric security. create() loads both certificates and keys, checks that the private key
 * matches the local certificate and that both key sizes fit the policy. The encoder writes the
 * plain security header, then the sequence header, body and padding. It signs everything with the
 * local private key and encrypts all after the security header for the remote public key. The
 * opener reverses this: it checks header, policy and receiver thumbprint, decrypts with the local
 * key and verifies with the sender's certificate key, then rebuilds an unsecured chunk for
 * decodeSecureChunk. With the None policy both sides use the plain encoding.
 */
#include "opcua/AsymmetricChunk.h"

#include <openssl/evp.h>

#include "opcua/AsymmetricCrypto.h"
#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/ChunkPadding.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Sequence number and request id, four bytes each.
constexpr std::size_t SEQUENCE_HEADER_SIZE = 8;
// Keys over 2048 bits get an extra padding-size byte, as the padding length can then exceed one
// byte.
constexpr int EXTRA_PADDING_ABOVE_BITS = 2048;

// Both bounds are inclusive.
bool keySizeAllowed(const SecurityPolicy& policy, const AsymmetricKey& key) {
    return key.bits() >= policy.minAsymmetricKeyBits && key.bits() <= policy.maxAsymmetricKeyBits;
}

// The padding of chunks encrypted for encryptingKey and signed with a key of signatureSize bytes.
ChunkPadding paddingFor(const SecurityPolicy& policy, const AsymmetricKey& encryptingKey,
                        std::size_t signatureSize) {
    ChunkPadding padding;
    padding.plainTextBlockSize = asymmetricPlainTextBlockSize(policy, encryptingKey);
    padding.signatureSize = signatureSize;
    padding.extraPaddingByte = encryptingKey.bits() > EXTRA_PADDING_ABOVE_BITS;
    return padding;
}

[[noreturn]] void refuse(uint32_t code, const char* what) { throw DisconnectError(code, what); }

// Any refusal here is a DisconnectError, so the caller drops the connection.
OpenedAsymmetricChunk intern_open(const AsymmetricSecurity& security, std::string_view chunk) {
    const SecurityPolicy& policy = *security.policy;
    // Eight bytes of message header plus the four-byte channel id.
    if (chunk.size() < MESSAGE_HEADER_SIZE + 4) {
        refuse(status::BadSecurityChecksFailed, "chunk shorter than its header");
    }
    const MessageHeader header = decodeMessageHeader(chunk);
    // The header's size must equal the whole buffer, so only one complete chunk is accepted.
    if (header.type != "OPN" || header.size != chunk.size()) {
        refuse(status::BadSecurityChecksFailed, "not a complete OPN chunk");
    }
    BinaryReader reader(chunk);
    reader.skip(MESSAGE_HEADER_SIZE + 4);  // message header, channel id
    if (reader.readString() != policy.uri) {
        refuse(status::BadSecurityPolicyRejected, "OPN chunk of another security policy");
    }
    OpenedAsymmetricChunk opened;
    opened.senderCertificate = reader.readString();
    // The thumbprint names the certificate the sender encrypted for; a mismatch means our key
    // cannot open it.
    if (reader.readString() != security.localThumbprint) {
        refuse(status::BadSecurityChecksFailed, "OPN chunk for another receiver certificate");
    }
    AsymmetricKey senderKey;
    try {
        senderKey = AsymmetricKey::fromCertificate(opened.senderCertificate);
    } catch (const StatusCodeError& error) {
        refuse(status::BadCertificateInvalid, error.what());
    }
    if (!keySizeAllowed(policy, senderKey)) {
        refuse(status::BadCertificateInvalid, "sender key size outside the security policy");
    }

    const std::size_t headerSize = reader.position();
    const std::string_view encrypted = chunk.substr(headerSize);
    // RSA ciphertext comes in blocks of the receiver's key size: with a 2048-bit key, 512 bytes
    // pass and 500 are refused.
    if (encrypted.empty() || encrypted.size() % security.localPrivateKey.size() != 0) {
        refuse(status::BadSecurityChecksFailed, "encrypted part not a whole number of blocks");
    }
    const std::string plain = asymmetricDecrypt(policy, security.localPrivateKey, encrypted);
    // The sender signed with its private key, so the signature is as long as that key.
    const std::size_t signatureSize = senderKey.size();
    if (plain.size() < SEQUENCE_HEADER_SIZE + signatureSize) {
        refuse(status::BadSecurityChecksFailed, "OPN chunk shorter than its signature");
    }
    const std::string_view signedPlain =
        std::string_view(plain).substr(0, plain.size() - signatureSize);
    // The signature covers the security header as received, including the encrypted chunk size,
    // followed by the decrypted bytes before the signature.
    std::string signedBytes(chunk.substr(0, headerSize));
    signedBytes.append(signedPlain);
    if (!asymmetricVerify(policy, senderKey, signedBytes,
                          std::string_view(plain).substr(signedPlain.size()))) {
        refuse(status::BadSecurityChecksFailed, "OPN chunk signature invalid");
    }
    // Uses the local key because the chunk was encrypted for it.
    const ChunkPadding padding = paddingFor(policy, security.localPrivateKey, signatureSize);
    // The footer length returned here is cut from the end of the signed bytes below.
    const std::size_t footer = padding.check(signedPlain);

    // The chunk as it would look without security, for the plain decoder.
    BinaryWriter unsecured;
    unsecured.writeBytes(signedBytes.substr(0, signedBytes.size() - footer));
    // The size at offset 4 is rewritten because the received value counted ciphertext and
    // signature.
    unsecured.patchUInt32(4, static_cast<uint32_t>(unsecured.size()));
    opened.chunk = decodeSecureChunk(unsecured.bytes());
    return opened;
}

}  // namespace

AsymmetricSecurity AsymmetricSecurity::create(const SecurityPolicy& policy,
                                              std::string_view localCertificate,
                                              std::string_view localPrivateKey,
                                              std::string_view remoteCertificate) {
    AsymmetricSecurity security;
    security.policy = &policy;
    // None carries no certificates or keys.
    if (policy.isNone()) return security;
    // A DER chain is sent as it is; PEM becomes the DER of its first certificate.
    security.localCertificate = localCertificate.find("-----BEGIN ") == std::string_view::npos
                                    ? std::string(localCertificate)
                                    : certificateDer(localCertificate);
    // The thumbprint is taken from the certificate as given, PEM or DER.
    security.localThumbprint = certificateThumbprint(localCertificate);
    security.localPrivateKey = AsymmetricKey::fromPrivateKey(localPrivateKey);
    security.remoteThumbprint = certificateThumbprint(remoteCertificate);
    security.remotePublicKey = AsymmetricKey::fromCertificate(remoteCertificate);

    const AsymmetricKey localPublicKey = AsymmetricKey::fromCertificate(localCertificate);
    // EVP_PKEY_eq returns 1 only when the public parts match.
    if (EVP_PKEY_eq(localPublicKey.get(), security.localPrivateKey.get()) != 1) {
        throw StatusCodeError(status::BadCertificateInvalid,
                              "private key does not belong to the certificate");
    }
    if (!keySizeAllowed(policy, security.localPrivateKey) ||
        !keySizeAllowed(policy, security.remotePublicKey)) {
        throw StatusCodeError(status::BadCertificateInvalid,
                              "key size outside the security policy");
    }
    return security;
}

// Produces exactly one chunk. A body that does not fit is refused rather than split.
std::vector<std::string> encodeAsymmetricMessage(const AsymmetricSecurity& security,
                                                 const SecureChunk& header, std::string_view body,
                                                 std::size_t maxChunkSize,
                                                 uint32_t& sequenceNumber) {
    const SecurityPolicy& policy = *security.policy;
    SecureChunk plainHeader = header;
    plainHeader.messageType = "OPN";
    plainHeader.securityPolicyUri = policy.uri;
    // None may yield several plain chunks.
    if (policy.isNone())
        return encodeSecureMessage(plainHeader, body, maxChunkSize, sequenceNumber);
    if (security.localPrivateKey.empty() || security.remotePublicKey.empty()) {
        throw StatusCodeError(status::BadInternalError, "OPN chunk without keys");
    }

    BinaryWriter writer;
    writer.writeBytes("OPN");
    writer.writeByte(static_cast<uint8_t>(CHUNK_FINAL));
    writer.writeUInt32(0);  // size, patched below
    writer.writeUInt32(header.channelId);
    writer.writeString(policy.uri);
    writer.writeString(security.localCertificate);
    writer.writeString(security.remoteThumbprint);
    // Everything before this offset is sent unencrypted.
    const std::size_t headerSize = writer.size();

    const std::size_t signatureSize = security.localPrivateKey.size();
    const std::size_t cipherBlock = security.remotePublicKey.size();
    const ChunkPadding padding = paddingFor(policy, security.remotePublicKey, signatureSize);
    // maxBodySize accounts for header, padding, signature and the growth from plaintext blocks to
    // cipher blocks.
    if (body.size() > padding.maxBodySize(maxChunkSize, headerSize, cipherBlock)) {
        throw StatusCodeError(status::BadEncodingLimitsExceeded, "OPN message over a chunk");
    }

    // The number is consumed even if a later step throws.
    writer.writeUInt32(sequenceNumber++);
    writer.writeUInt32(header.requestId);
    writer.writeBytes(body);
    padding.write(writer, padding.countFor(SEQUENCE_HEADER_SIZE + body.size()));
    // Sequence header, body, padding and signature. Padding makes this a multiple of the plaintext
    // block size, so the division is exact. For example, with 214-byte plaintext blocks and
    // 256-byte cipher blocks, a plainSize of 428 is two blocks and encrypts to 512 bytes.
    const std::size_t plainSize = writer.size() - headerSize + signatureSize;
    const std::size_t chunkSize = headerSize + plainSize / padding.plainTextBlockSize * cipherBlock;
    // Patched before signing, because the signature covers the header with its final size.
    writer.patchUInt32(4, static_cast<uint32_t>(chunkSize));
    writer.writeBytes(asymmetricSign(policy, security.localPrivateKey, writer.bytes()));

    std::string chunk = writer.bytes().substr(0, headerSize);
    chunk += asymmetricEncrypt(policy, security.remotePublicKey,
                               std::string_view(writer.bytes()).substr(headerSize));
    // Catches any mismatch between the counted size and what the encryption actually produced.
    if (chunk.size() != chunkSize) {
        throw StatusCodeError(status::BadInternalError, "OPN chunk size miscounted");
    }
    return {std::move(chunk)};
}

OpenedAsymmetricChunk openAsymmetricChunk(const AsymmetricSecurity& security,
                                          std::string_view chunk) {
    if (security.policy->isNone()) return {decodeSecureChunk(chunk), {}};
    if (security.localPrivateKey.empty()) {
        throw DisconnectError(status::BadInternalError, "OPN chunk opened without a key");
    }
    // Other status errors, such as those from decryption or padding checks, become
    // BadSecurityChecksFailed disconnects that keep the original text.
    try {
        return intern_open(security, chunk);
    } catch (const DisconnectError&) {
        throw;
    } catch (const StatusCodeError& error) {
        throw DisconnectError(status::BadSecurityChecksFailed,
                              std::string("OPN chunk refused (") + error.what() + ")");
    }
}

}  // namespace opcua
