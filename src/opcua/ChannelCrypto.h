#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/AsymmetricChunk.h"
#include "opcua/KeyDerivation.h"
#include "opcua/MessageChunk.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/SymmetricCrypto.h"

namespace opcua {

// The message security of a channel. With a policy other than None the mode is Sign or
// SignAndEncrypt, and the certificates and the private key are needed.
struct ChannelSecurity {
    const SecurityPolicy* policy = &securityPolicyNone();
    MessageSecurityMode mode = MessageSecurityMode::None;
    std::string certificate;        // own application instance certificate, DER
    std::string privateKey;         // own private key, PEM or DER
    std::string serverCertificate;  // DER, as the server's endpoint gives it

    bool isNone() const { return policy->isNone() || mode == MessageSecurityMode::None; }
};

// The client side's chunk security of one secure channel (OPC UA Part 6, 6.7): OpenSecureChannel
// with the asymmetric algorithms (AsymmetricChunk.h), MSG and CLO with the keys derived from the
// nonces of the current token (SymmetricChunk.h). After a renewal the previous token's keys still
// open the server's chunks of that token, until the next renewal. With the policy None the plain
// chunks of MessageChunk.h.
class ChannelCrypto {
  public:
    // Loads the keys and certificates and forgets every token. Throws StatusCodeError
    // BadCertificateInvalid when one is unusable, BadSecurityModeRejected for a policy with the
    // mode Invalid.
    void reset(const ChannelSecurity& security);

    const ChannelSecurity& security() const { return m_security; }
    const AsymmetricSecurity& asymmetric() const { return m_asymmetric; }
    bool isNone() const { return m_security.isNone(); }

    // A fresh client nonce for the next OpenSecureChannel request.
    std::string newClientNonce();
    // The keys of the token the server just issued (renew: in place of the current one) from
    // the last client nonce and serverNonce. Throws DisconnectError BadNonceInvalid for a server
    // nonce of the wrong length.
    void addToken(uint32_t tokenId, std::string_view serverNonce, bool renew);

    // The message (its type id first) in secured chunks of at most chunkSize bytes, as the
    // message type says: OPN asymmetric, MSG and CLO with the current token's client keys.
    std::vector<std::string> encode(const SecureChunk& header, std::string_view body,
                                    std::size_t chunkSize, uint32_t& sequenceNumber) const;

    // Opens one received chunk: verified (and decrypted) before anything of it is returned. An
    // OPN answer must come from the server certificate of the security. Every refusal is a
    // DisconnectError. The view stays valid until the next open() or reset().
    SecureChunkView open(std::string_view bytes);

  private:
    ChannelSecurity m_security;
    AsymmetricSecurity m_asymmetric;
    std::string m_clientNonce;
    uint32_t m_tokenId = 0;
    uint32_t m_previousTokenId = 0;
    // The current token's keys for both directions, and the previous token's for what the
    // server still sends under it.
    SymmetricCipher m_clientCipher;
    SymmetricCipher m_serverCipher;
    SymmetricCipher m_previousServerCipher;
    SecureChunk m_opened;  // the last opened secured chunk: views point into it
};

}  // namespace opcua
