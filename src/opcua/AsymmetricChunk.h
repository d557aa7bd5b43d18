#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/AsymmetricKey.h"
#include "opcua/MessageChunk.h"
#include "opcua/SecurityPolicy.h"

namespace opcua {

// OpenSecureChannel chunks secured with the asymmetric algorithms of a policy (OPC UA Part 6,
// 6.7.2). Whenever the mode is not None, both Sign and SignAndEncrypt, an OPN chunk is signed
// AND encrypted (OPC UA Part 6, 6.7.4):
//
//   message header (OPN, chunk type, size of the chunk as sent, channel id)
//   asymmetric security header (policy uri, SenderCertificate, ReceiverCertificateThumbprint)
//   -- encrypted with the receiver's public key, block by block, from here on --
//   sequence header (sequence number, request id)
//   body
//   padding (PaddingSize, Padding, ExtraPaddingSize if the receiver's key has > 2048 bits)
//   signature by the sender's private key over everything from the message header to the end of
//   the padding
//
// With the policy None the chunks are the plain ones of MessageChunk.h, built and read by the
// same code as before (encodeSecureMessage, decodeSecureChunk).

// One side's view of the OPN exchange: its own certificate and private key, and the peer's
// certificate.
struct AsymmetricSecurity {
    const SecurityPolicy* policy = &securityPolicyNone();
    std::string localCertificate;   // DER, sent as SenderCertificate (a chain is sent as given)
    std::string localThumbprint;    // SHA-1 of the local certificate: expected in received chunks
    AsymmetricKey localPrivateKey;  // signs what is sent, decrypts what is received
    std::string remoteThumbprint;   // SHA-1 of the peer's certificate: sent as the receiver's
    AsymmetricKey remotePublicKey;  // encrypts what is sent

    // Loads the keys and thumbprints. Certificates are DER or PEM, the private key PEM or DER.
    // Throws StatusCodeError BadCertificateInvalid when one is unreadable or an RSA key lies
    // outside the policy's key sizes. For the policy None nothing is needed or loaded.
    static AsymmetricSecurity create(const SecurityPolicy& policy,
                                     std::string_view localCertificate,
                                     std::string_view localPrivateKey,
                                     std::string_view remoteCertificate);
};

// The OPN message with body (after its type id) in chunks of at most maxChunkSize bytes, numbered
// from sequenceNumber on (advanced past the last). header gives channelId and requestId; its
// messageType, securityPolicyUri, chunkType, sequenceNumber and body are ignored. With the policy
// None this is encodeSecureMessage; otherwise the message is one chunk secured as above (an OPN
// message is never split, OPC UA Part 6, 6.7.2.2), and StatusCodeError BadEncodingLimitsExceeded
// is thrown when it does not fit into maxChunkSize.
std::vector<std::string> encodeAsymmetricMessage(const AsymmetricSecurity& security,
                                                 const SecureChunk& header, std::string_view body,
                                                 std::size_t maxChunkSize,
                                                 uint32_t& sequenceNumber);

struct OpenedAsymmetricChunk {
    SecureChunk chunk;              // securityPolicyUri set, body without padding and signature
    std::string senderCertificate;  // as received; the signature was checked with its key
};

// Opens one complete received OPN chunk (its size field must match its length): checks that the
// policy uri is the expected one and the receiver thumbprint is the local certificate's, decrypts
// with the local private key, verifies the signature with the public key of the SenderCertificate
// in the chunk, checks and strips the padding. The caller still has to check that the sender
// certificate is the one it trusts (for a client: the server certificate it encrypted the
// request for). Every refusal is a DisconnectError: BadSecurityPolicyRejected for another policy,
// BadCertificateInvalid for an unreadable sender certificate or a key size outside the policy,
// BadSecurityChecksFailed for everything else. Nothing of the body is returned then.
OpenedAsymmetricChunk openAsymmetricChunk(const AsymmetricSecurity& security,
                                          std::string_view chunk);

}  // namespace opcua
