#include "opcua/ChannelCrypto.h"

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"
#include "opcua/SymmetricChunk.h"
#include "opcua/UserTokenEncryption.h"

namespace opcua {

void ChannelCrypto::reset(const ChannelSecurity& security) {
    AsymmetricSecurity asymmetric;
    if (!security.isNone()) {
        if (security.mode != MessageSecurityMode::Sign &&
            security.mode != MessageSecurityMode::SignAndEncrypt) {
            throw StatusCodeError(status::BadSecurityModeRejected, "invalid security mode");
        }
        asymmetric = AsymmetricSecurity::create(*security.policy, security.certificate,
                                                security.privateKey, security.serverCertificate);
    }
    m_security = security;
    m_asymmetric = std::move(asymmetric);
    m_clientNonce.clear();
    m_tokenId = 0;
    m_previousTokenId = 0;
    m_keys = ChannelKeys{};
    m_previousKeys = ChannelKeys{};
    m_havePreviousKeys = false;
    m_opened = SecureChunk{};
}

std::string ChannelCrypto::newClientNonce() {
    m_clientNonce = randomBytes(m_security.policy->nonceLength);
    return m_clientNonce;
}

void ChannelCrypto::addToken(uint32_t tokenId, std::string_view serverNonce, bool renew) {
    ChannelKeys keys;
    try {
        keys = deriveChannelKeys(*m_security.policy, m_clientNonce, serverNonce);
    } catch (const StatusCodeError& error) {
        throw DisconnectError(error.code(), "open secure channel: server nonce");
    }
    m_previousKeys = std::move(m_keys);
    m_previousTokenId = m_tokenId;
    m_havePreviousKeys = renew;
    m_keys = std::move(keys);
    m_tokenId = tokenId;
}

std::vector<std::string> ChannelCrypto::encode(const SecureChunk& header, std::string_view body,
                                               std::size_t chunkSize,
                                               uint32_t& sequenceNumber) const {
    if (isNone()) return encodeSecureMessage(header, body, chunkSize, sequenceNumber);
    if (header.messageType == "OPN") {
        return encodeAsymmetricMessage(m_asymmetric, header, body, chunkSize, sequenceNumber);
    }
    return encodeSymmetricMessage(m_security.mode, m_keys.client, header, body, chunkSize,
                                  sequenceNumber);
}

SecureChunkView ChannelCrypto::open(std::string_view bytes) {
    if (isNone()) return decodeSecureChunkView(bytes);
    if (decodeMessageHeader(bytes).type == "OPN") {
        OpenedAsymmetricChunk opened = openAsymmetricChunk(m_asymmetric, bytes);
        // Only the server the request was encrypted for may answer it.
        if (opened.senderCertificate != m_security.serverCertificate) {
            throw DisconnectError(status::BadSecurityChecksFailed,
                                  "the channel was opened with another server certificate");
        }
        m_opened = std::move(opened.chunk);
    } else {
        const uint32_t tokenId = symmetricTokenId(bytes);
        const SymmetricKeys* keys = nullptr;
        if (!m_keys.server.signingKey.empty() && tokenId == m_tokenId) {
            keys = &m_keys.server;
        } else if (m_havePreviousKeys && tokenId == m_previousTokenId) {
            keys = &m_previousKeys.server;
        } else {
            throw DisconnectError(status::BadSecureChannelTokenUnknown,
                                  "chunk with an unknown token");
        }
        m_opened = openSymmetricChunk(m_security.mode, *keys, bytes);
    }
    SecureChunkView view;
    view.messageType = m_opened.messageType;
    view.chunkType = m_opened.chunkType;
    view.channelId = m_opened.channelId;
    view.tokenId = m_opened.tokenId;
    view.sequenceNumber = m_opened.sequenceNumber;
    view.requestId = m_opened.requestId;
    view.body = m_opened.body;
    return view;
}

}  // namespace opcua
