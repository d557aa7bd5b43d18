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
    m_clientCipher = SymmetricCipher();
    m_serverCipher = SymmetricCipher();
    m_previousServerCipher = SymmetricCipher();
    m_opened = SecureChunk{};
}

std::string ChannelCrypto::newClientNonce() {
    m_clientNonce = randomBytes(m_security.policy->nonceLength);
    return m_clientNonce;
}

void ChannelCrypto::addToken(uint32_t tokenId, std::string_view serverNonce, bool renew) {
    SymmetricCipher client;
    SymmetricCipher server;
    try {
        const ChannelKeys keys = deriveChannelKeys(*m_security.policy, m_clientNonce, serverNonce);
        client = SymmetricCipher(keys.client);
        server = SymmetricCipher(keys.server);
    } catch (const StatusCodeError& error) {
        throw DisconnectError(error.code(), "open secure channel: server nonce");
    }
    m_previousServerCipher = renew ? std::move(m_serverCipher) : SymmetricCipher();
    m_previousTokenId = m_tokenId;
    m_clientCipher = std::move(client);
    m_serverCipher = std::move(server);
    m_tokenId = tokenId;
}

std::vector<std::string> ChannelCrypto::encode(const SecureChunk& header, std::string_view body,
                                               std::size_t chunkSize,
                                               uint32_t& sequenceNumber) const {
    if (isNone()) return encodeSecureMessage(header, body, chunkSize, sequenceNumber);
    if (header.messageType == "OPN") {
        return encodeAsymmetricMessage(m_asymmetric, header, body, chunkSize, sequenceNumber);
    }
    return encodeSymmetricMessage(m_security.mode, m_clientCipher, header, body, chunkSize,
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
        const SymmetricCipher* cipher = nullptr;
        if (m_serverCipher.hasKeys() && tokenId == m_tokenId) {
            cipher = &m_serverCipher;
        } else if (m_previousServerCipher.hasKeys() && tokenId == m_previousTokenId) {
            cipher = &m_previousServerCipher;
        } else {
            throw DisconnectError(status::BadSecureChannelTokenUnknown,
                                  "chunk with an unknown token");
        }
        m_opened = openSymmetricChunk(m_security.mode, *cipher, bytes);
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
