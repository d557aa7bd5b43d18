#include "opcua/SecureChannel.h"

#include <algorithm>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/ChannelMessages.h"
#include "opcua/ServiceHeaders.h"
#include "opcua/SessionMessages.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Sequence numbers wrap to a small number before reaching 2^32 (OPC UA Part 6, 6.7.2.4).
constexpr uint32_t SEQUENCE_WRAP_LIMIT = 4294966271u;  // UInt32 max - 1024
constexpr std::chrono::milliseconds MIN_RENEW_INTERVAL{100};
constexpr std::chrono::milliseconds RENEW_RETRY{20};

NodeId readTypeId(BinaryReader& reader, uint32_t& typeId) {
    const NodeId id = decodeNodeId(reader);
    if (id.namespaceIndex() != 0 || id.kind() != NodeId::Kind::Numeric) {
        throw StatusCodeError(status::BadUnknownResponse, "response of an unknown type");
    }
    typeId = id.numeric();
    return id;
}

}  // namespace

SecureChannel::SecureChannel(const ChannelSettings& settings)
    : m_settings(settings),
      m_transport(settings.limits),
      m_assembler(settings.limits.maxMessageSize, settings.limits.maxChunkCount) {}

SecureChannel::~SecureChannel() { close(); }

bool SecureChannel::isOpen() const { return m_open.load(); }

void SecureChannel::open(const std::string& host, uint16_t port, const std::string& endpointUrl) {
    close();
    const std::lock_guard wire(m_wireMutex);
    m_channelId = 0;
    m_tokenId = 0;
    m_previousTokenId = 0;
    m_sequenceNumber = 1;
    m_anyReceived = false;
    m_requestId = 0;
    m_renewals = 0;
    m_requests = 0;
    m_assembler.reset();
    m_transport.resetInterrupt();
    try {
        m_transport.open(host, port, endpointUrl, Clock::now() + m_settings.requestTimeout);
        intern_openToken(false, false);
        m_open = true;
    } catch (...) {
        m_transport.close();
        throw;
    }
    const std::lock_guard thread(m_threadMutex);
    {
        const std::lock_guard lock(m_renewMutex);
        m_stopRenewal = false;
    }
    m_renewThread = std::thread(&SecureChannel::renewLoop, this);
}

void SecureChannel::stopRenewal() noexcept {
    const std::lock_guard thread(m_threadMutex);
    {
        const std::lock_guard lock(m_renewMutex);
        m_stopRenewal = true;
    }
    m_renewCondition.notify_all();
    m_transport.interrupt();
    if (m_renewThread.joinable()) m_renewThread.join();
    m_transport.resetInterrupt();
}

void SecureChannel::close() noexcept {
    stopRenewal();
    const std::lock_guard wire(m_wireMutex);
    if (m_open.exchange(false)) {
        try {
            // CloseSecureChannel has no response; the server closes the socket after it.
            BinaryWriter body;
            encode(body, NodeId(0, typeids::CloseSecureChannelRequest));
            RequestHeader header;
            header.timestamp = DateTime::now();
            header.requestHandle = nextRequestHandle();
            encode(body, header);
            SecureChunk chunk;
            chunk.messageType = "CLO";
            chunk.channelId = m_channelId;
            chunk.tokenId = m_tokenId;
            chunk.requestId = ++m_requestId;
            for (const auto& bytes :
                 encodeSecureMessage(chunk, body.bytes(), m_transport.negotiated().sendChunkSize,
                                     m_sequenceNumber)) {
                m_transport.send(bytes, Clock::now() + m_settings.requestTimeout);
            }
        } catch (const std::exception&) {
            // The connection is going away either way.
        }
    }
    m_transport.close();
}

SecureChannel::Response SecureChannel::request(uint32_t requestTypeId, const std::string& body) {
    const std::lock_guard wire(m_wireMutex);
    if (!isOpen()) throw DisconnectError(status::BadSecureChannelClosed, "no open secure channel");
    Response response = intern_exchange("MSG", requestTypeId, body, false);
    if (response.typeId == typeids::ServiceFault) {
        BinaryReader reader(response.body);
        const ResponseHeader header = decodeResponseHeader(reader);
        const uint32_t code =
            header.serviceResult.isBad() ? header.serviceResult.code : status::BadUnexpectedError;
        throwForStatus(code, "service fault");
    }
    return response;
}

void SecureChannel::intern_openToken(bool renew, bool interruptible) {
    OpenSecureChannelRequest request;
    request.header.timestamp = DateTime::now();
    request.header.requestHandle = nextRequestHandle();
    request.header.timeoutHintMs = static_cast<uint32_t>(m_settings.requestTimeout.count());
    request.renew = renew;
    request.requestedLifetimeMs = m_settings.requestedLifetimeMs;
    BinaryWriter body;
    encode(body, request);

    const Response response =
        intern_exchange("OPN", typeids::OpenSecureChannelRequest, body.bytes(), interruptible);
    if (response.typeId != typeids::OpenSecureChannelResponse) {
        if (response.typeId == typeids::ServiceFault) {
            BinaryReader reader(response.body);
            const ResponseHeader header = decodeResponseHeader(reader);
            throw DisconnectError(header.serviceResult.isBad() ? header.serviceResult.code
                                                               : status::BadUnexpectedError,
                                  "open secure channel");
        }
        throw DisconnectError(status::BadUnknownResponse, "open secure channel");
    }
    BinaryReader reader(response.body);
    const OpenSecureChannelResponse opened = decodeOpenSecureChannelResponse(reader);
    if (opened.header.serviceResult.isBad()) {
        throw DisconnectError(opened.header.serviceResult.code, "open secure channel");
    }
    if (renew && opened.channelId != m_channelId) {
        throw DisconnectError(status::BadSecureChannelIdInvalid, "renewal changed the channel id");
    }
    m_channelId = opened.channelId;
    m_previousTokenId = m_tokenId;
    m_tokenId = opened.tokenId;
    m_lifetimeMs = opened.revisedLifetimeMs;
    m_tokenCreated = Clock::now().time_since_epoch().count();
}

SecureChannel::Response SecureChannel::intern_exchange(const std::string& messageType,
                                                       uint32_t requestTypeId,
                                                       const std::string& body,
                                                       bool interruptible) {
    const Clock::time_point deadline = Clock::now() + m_settings.requestTimeout;
    BinaryWriter message;
    encode(message, NodeId(0, requestTypeId));
    message.writeBytes(body);
    const NegotiatedLimits& limits = m_transport.negotiated();
    if (limits.maxRequestSize != 0 && message.size() > limits.maxRequestSize) {
        throw StatusCodeError(status::BadRequestTooLarge, "request over the server's limit");
    }

    SecureChunk header;
    header.messageType = messageType;
    header.channelId = m_channelId;
    header.securityPolicyUri = SECURITY_POLICY_NONE;
    header.tokenId = m_tokenId;
    header.requestId = ++m_requestId;
    if (m_sequenceNumber > SEQUENCE_WRAP_LIMIT) m_sequenceNumber = 1;
    const auto chunks =
        encodeSecureMessage(header, message.bytes(), limits.sendChunkSize, m_sequenceNumber);
    if (limits.maxRequestChunks != 0 && chunks.size() > limits.maxRequestChunks) {
        throw StatusCodeError(status::BadRequestTooLarge, "request needs too many chunks");
    }

    try {
        for (const auto& chunk : chunks) m_transport.send(chunk, deadline);
        ++m_requests;
        for (;;) {
            const SecureChunk chunk =
                decodeSecureChunk(m_transport.receive(deadline, interruptible));
            intern_receiveChecked(chunk);
            if (!m_assembler.add(chunk)) continue;
            // A late answer to an earlier, abandoned request is dropped.
            if (m_assembler.requestId() != header.requestId) continue;
            Response response;
            BinaryReader reader(m_assembler.message());
            readTypeId(reader, response.typeId);
            response.body = m_assembler.message().substr(reader.position());
            return response;
        }
    } catch (const DisconnectError& error) {
        if (error.code() != status::BadRequestInterrupted) {
            m_open = false;
            m_transport.close();
        }
        throw;
    }
}

void SecureChannel::intern_receiveChecked(const SecureChunk& chunk) {
    if (chunk.messageType == "CLO") {
        throw DisconnectError(status::BadSecureChannelClosed, "server closed the secure channel");
    }
    if (m_channelId != 0 && chunk.channelId != m_channelId) {
        throw DisconnectError(status::BadSecureChannelIdInvalid, "chunk of another channel");
    }
    if (chunk.messageType == "MSG" && chunk.tokenId != m_tokenId &&
        chunk.tokenId != m_previousTokenId) {
        throw DisconnectError(status::BadSecureChannelTokenUnknown, "chunk with an unknown token");
    }
    // Each chunk of the server carries the next sequence number; after a wrap it restarts below
    // 1024 (OPC UA Part 6, 6.7.2.4).
    if (m_anyReceived && chunk.sequenceNumber != m_lastReceivedSequence + 1 &&
        !(m_lastReceivedSequence > SEQUENCE_WRAP_LIMIT && chunk.sequenceNumber < 1024)) {
        throw DisconnectError(status::BadSequenceNumberInvalid, "chunk out of sequence");
    }
    m_anyReceived = true;
    m_lastReceivedSequence = chunk.sequenceNumber;
}

void SecureChannel::renewLoop() {
    std::unique_lock lock(m_renewMutex);
    while (!m_stopRenewal) {
        const auto lifetime = std::chrono::milliseconds(m_lifetimeMs.load());
        const auto interval = std::max(MIN_RENEW_INTERVAL, lifetime * 3 / 4);
        const Clock::time_point created{Clock::duration(m_tokenCreated.load())};
        if (m_renewCondition.wait_until(lock, created + interval,
                                        [this] { return m_stopRenewal; })) {
            break;
        }
        std::unique_lock wire(m_wireMutex, std::try_to_lock);
        if (!wire) {
            // A request is on the wire; look again shortly (or stop at once).
            m_renewCondition.wait_for(lock, RENEW_RETRY, [this] { return m_stopRenewal; });
            continue;
        }
        lock.unlock();
        bool failed = false;
        try {
            if (isOpen()) {
                intern_openToken(true, true);
                ++m_renewals;
            } else {
                failed = true;
            }
        } catch (const std::exception&) {
            // A lost connection shows at the next request; an interrupted renewal means stop.
            failed = true;
        }
        wire.unlock();
        lock.lock();
        if (failed) break;
    }
}

}  // namespace opcua
