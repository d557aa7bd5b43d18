/*
 * Client side of a UA secure channel. It opens the channel over the transport, numbers and frames
 * requests, matches answers by request id, and renews the security token. A request runs either as
 * one exchange (send, then receive) or split: send records an outstanding id, and
 * intern_receiveOutstanding collects the answer later. An answer that arrives while another
 * exchange waits is stored for that later call. open starts a thread running maintenanceLoop,
 * which renews the token at three quarters of its lifetime and runs an optional idle request after
 * quiet periods. close stops that thread before it takes m_wireMutex and sends CloseSecureChannel.
 */
#include "opcua/SecureChannel.h"

#include <algorithm>
#include <utility>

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
// Lower bound on the renewal interval, so a tiny revised lifetime cannot cause back-to-back
// renewals.
constexpr std::chrono::milliseconds MIN_RENEW_INTERVAL{100};
// Wait before the maintenance loop tries the wire again while a request holds it.
constexpr std::chrono::milliseconds RENEW_RETRY{20};
// Delay before the next renewal attempt after a failed one; intern_renew sets it through
// m_renewRetryAt.
constexpr std::chrono::milliseconds RENEW_RETRY_AFTER_FAILURE{1000};

// The type id is the first field of every response. Only numeric ids in namespace 0 are accepted;
// any other id throws BadUnknownResponse.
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

// Closing here stops the maintenance thread before the members it uses are destroyed.
SecureChannel::~SecureChannel() { close(); }

bool SecureChannel::isOpen() const { return m_open.load(); }

// Stores the new security under the wire lock after closing, then delegates. The delegate's own
// close finds nothing open.
void SecureChannel::open(const std::string& host, uint16_t port, const std::string& endpointUrl,
                         const ChannelSecurity& security, std::chrono::milliseconds timeout) {
    close();
    {
        const std::lock_guard wire(m_wireMutex);
        m_settings.security = security;
    }
    open(host, port, endpointUrl, timeout);
}

void SecureChannel::open(const std::string& host, uint16_t port, const std::string& endpointUrl,
                         std::chrono::milliseconds timeout) {
    // A timeout of zero or less falls back to the configured request timeout.
    if (timeout.count() <= 0) timeout = m_settings.requestTimeout;
    close();
    const std::lock_guard wire(m_wireMutex);
    // Resets all per-channel state under the wire lock. Outgoing sequence numbers restart at 1,
    // and no incoming sequence is expected until the first chunk arrives.
    m_crypto.reset(m_settings.security);
    m_channelId = 0;
    m_tokenId = 0;
    m_previousTokenId = 0;
    m_sequenceNumber = 1;
    m_anyReceived = false;
    m_requestId = 0;
    m_outstandingId = 0;
    m_outstandingAnswered = false;
    m_renewals = 0;
    m_requests = 0;
    m_renewRetryAt = 0;
    m_assembler.reset();
    m_transport.resetInterrupt();
    // If the transport open or the first OPN fails, the transport is closed and the error
    // rethrown; the maintenance thread is then never started.
    try {
        m_transport.open(host, port, endpointUrl, Clock::now() + timeout);
        intern_openToken(false, timeout);
        // Starts the idle clock at the moment the channel opens.
        m_lastActivity = Clock::now().time_since_epoch().count();
        m_open = true;
    } catch (...) {
        m_transport.close();
        throw;
    }
    // m_threadMutex serializes starting the thread with stopRenewal's join. The stop flag is
    // cleared first, or the loop would exit at once after an earlier stopRenewal; any previous
    // idle request is dropped.
    const std::lock_guard thread(m_threadMutex);
    {
        const std::lock_guard lock(m_renewMutex);
        m_stopRenewal = false;
        m_idleInterval = std::chrono::milliseconds(0);
        m_idleRequest = nullptr;
    }
    m_renewThread = std::thread(&SecureChannel::maintenanceLoop, this);
}

// Sets the stop flag under m_renewMutex so the loop's wait predicate sees it, then wakes the loop.
// It interrupts the transport so a renewal blocked in receive returns, joins the thread, and
// finally clears the interrupt so later wire calls are not cut short.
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
    m_outstandingId = 0;
    m_outstandingAnswered = false;
    // exchange makes the CLO go out at most once per open, even when close runs again from the
    // destructor.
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
            // CLO uses up a request id, and through intern_encode a sequence number, like any
            // other message.
            chunk.requestId = ++m_requestId;
            for (const auto& bytes : intern_encode(chunk, body.bytes())) {
                m_transport.send(bytes, Clock::now() + m_settings.requestTimeout);
            }
        } catch (const std::exception&) {
            // The connection is going away either way.
        }
    }
    m_transport.close();
}

// Reserves MSG_CHUNK_PREFIX zero bytes so intern_send can write the headers in place for a single
// chunk, and puts the type id after them. intern_send subtracts this prefix, so every message
// passed to it must start this way.
BinaryWriter SecureChannel::startMessage(uint32_t requestTypeId) {
    BinaryWriter message;
    message.writeBytes(
        std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", MSG_CHUNK_PREFIX));
    encode(message, NodeId(0, requestTypeId));
    return message;
}

// The returned body points into the assembler's message, so it is copied into the Response before
// the next receive.
SecureChannel::Response SecureChannel::request(uint32_t requestTypeId, std::string_view body) {
    BinaryWriter message = startMessage(requestTypeId);
    message.writeBytes(body);
    return request(message, [](uint32_t typeId, std::string_view responseBody) {
        return Response{typeId, std::string(responseBody)};
    });
}

std::string_view SecureChannel::intern_request(BinaryWriter& message,
                                               std::chrono::milliseconds timeout,
                                               uint32_t& typeId) {
    // Renews a due token before sending, so the request goes out under a fresh token. A
    // ServiceFault answer is turned into an exception.
    if (!isOpen()) throw DisconnectError(status::BadSecureChannelClosed, "no open secure channel");
    if (intern_renewalDue()) intern_renew();
    const std::string_view body = intern_exchange("MSG", message, timeout, typeId);
    intern_throwForFault(typeId, body);
    return body;
}

void SecureChannel::send(BinaryWriter& message) {
    const std::lock_guard wire(m_wireMutex);
    if (!isOpen()) throw DisconnectError(status::BadSecureChannelClosed, "no open secure channel");
    // Only one split request may be outstanding at a time; an id of 0 means none.
    if (m_outstandingId != 0) {
        throw StatusCodeError(status::BadInvalidState, "a request is already outstanding");
    }
    if (intern_renewalDue()) intern_renew();
    // The deadline is kept so the later receive can wait up to the same point.
    const Clock::time_point deadline = Clock::now() + m_settings.requestTimeout;
    const uint32_t requestId = intern_send("MSG", message, deadline);
    m_outstandingId = requestId;
    m_outstandingDeadline = deadline;
    m_outstandingAnswered = false;
}

std::string_view SecureChannel::intern_receiveOutstanding(uint32_t& typeId) {
    // Clears the outstanding id first, so a second call throws BadInvalidState even if this
    // receive fails.
    const uint32_t requestId = std::exchange(m_outstandingId, 0);
    if (requestId == 0) {
        throw StatusCodeError(status::BadInvalidState, "no request is outstanding");
    }
    if (!isOpen()) throw DisconnectError(status::BadSecureChannelClosed, "no open secure channel");
    std::string_view body;
    // intern_receive stored this answer while another exchange was waiting for its own.
    if (std::exchange(m_outstandingAnswered, false)) {
        typeId = m_outstandingTypeId;
        body = m_outstandingBody;
    } else {
        // Late callers still get an answer that is already there.
        const Clock::time_point deadline =
            std::max(m_outstandingDeadline, Clock::now() + std::chrono::milliseconds(1));
        body = intern_receive(requestId, deadline, typeId);
    }
    intern_throwForFault(typeId, body);
    return body;
}

// A ServiceFault body starts with a ResponseHeader; a service result that is not bad becomes
// BadUnexpectedError. The 0xFFFF0000 mask drops the low 16 info bits before the comparison. The
// three size-limit codes are thrown directly as StatusCodeError, and every other code goes through
// throwForStatus.
void SecureChannel::intern_throwForFault(uint32_t typeId, std::string_view body) {
    if (typeId != typeids::ServiceFault) return;
    BinaryReader reader(body);
    const ResponseHeader header = decodeResponseHeader(reader);
    const uint32_t code =
        header.serviceResult.isBad() ? header.serviceResult.code : status::BadUnexpectedError;
    switch (code & 0xFFFF0000u) {
        case status::BadResponseTooLarge:
        case status::BadTcpMessageTooLarge:
        case status::BadEncodingLimitsExceeded:
            throw StatusCodeError(code, "service fault");
        default:
            throwForStatus(code, "service fault");
    }
}

// A failed renewal leaves the old token in use and schedules the next try 1 s later through
// m_renewRetryAt, which both intern_renewalDue and maintenanceLoop respect. A DisconnectError is
// rethrown only when the channel is closed or the transport was interrupted.
void SecureChannel::intern_renew() {
    try {
        intern_openToken(true, m_settings.requestTimeout);
        ++m_renewals;
    } catch (const StatusCodeError& error) {
        // The token stays valid for a while: try again later. A lost connection or an
        // interruption still ends the caller's work.
        m_renewRetryAt = (Clock::now() + RENEW_RETRY_AFTER_FAILURE).time_since_epoch().count();
        if (dynamic_cast<const DisconnectError*>(&error) != nullptr &&
            (!isOpen() || error.code() == status::BadRequestInterrupted)) {
            throw;
        }
    }
}

// A renewal is due once three quarters of the lifetime, but at least 100 ms, have passed since the
// token was created, and any retry time has passed. For example, a 60000 ms lifetime renews 45000
// ms after creation. A lifetime of 0 means no token yet, so a renewal is never due. Times are kept
// as atomic tick counts so the maintenance thread can read them.
bool SecureChannel::intern_renewalDue() const {
    const uint32_t lifetimeMs = m_lifetimeMs.load();
    if (lifetimeMs == 0) return false;
    const auto interval =
        std::max(MIN_RENEW_INTERVAL, std::chrono::milliseconds(lifetimeMs) * 3 / 4);
    const Clock::time_point created{Clock::duration(m_tokenCreated.load())};
    const Clock::time_point retryAt{Clock::duration(m_renewRetryAt.load())};
    const Clock::time_point now = Clock::now();
    return now >= created + interval && now >= retryAt;
}

void SecureChannel::interrupt() noexcept { m_transport.interrupt(); }

void SecureChannel::resetInterrupt() noexcept { m_transport.resetInterrupt(); }

// An empty function disables the idle request by setting the interval to 0. Bumping
// m_settingsChanged makes the loop recompute its wake time.
void SecureChannel::setIdleRequest(std::chrono::milliseconds interval, std::function<void()> idle) {
    {
        const std::lock_guard lock(m_renewMutex);
        m_idleInterval = idle ? interval : std::chrono::milliseconds(0);
        m_idleRequest = std::move(idle);
        ++m_settingsChanged;
    }
    m_renewCondition.notify_all();
}

// Sends an OPN, with a client nonce and security mode only when security is not None, and checks
// the answer. On success the token rotates. The previous id is kept so intern_receiveChecked still
// accepts chunks under it. A renewal must keep the channel id.
void SecureChannel::intern_openToken(bool renew, std::chrono::milliseconds timeout) {
    OpenSecureChannelRequest request;
    request.header.timestamp = DateTime::now();
    request.header.requestHandle = nextRequestHandle();
    request.header.timeoutHintMs = static_cast<uint32_t>(m_settings.requestTimeout.count());
    request.renew = renew;
    request.requestedLifetimeMs = m_settings.requestedLifetimeMs;
    if (!m_crypto.isNone()) {
        request.securityMode = m_crypto.security().mode;
        request.clientNonce = m_crypto.newClientNonce();
    }
    BinaryWriter message = startMessage(typeids::OpenSecureChannelRequest);
    encode(message, request);

    uint32_t typeId = 0;
    const std::string_view body = intern_exchange("OPN", message, timeout, typeId);
    // Any answer other than OpenSecureChannelResponse throws DisconnectError: with the fault's
    // code for a ServiceFault, otherwise BadUnknownResponse.
    if (typeId != typeids::OpenSecureChannelResponse) {
        if (typeId == typeids::ServiceFault) {
            BinaryReader reader(body);
            const ResponseHeader header = decodeResponseHeader(reader);
            throw DisconnectError(header.serviceResult.isBad() ? header.serviceResult.code
                                                               : status::BadUnexpectedError,
                                  "open secure channel");
        }
        throw DisconnectError(status::BadUnknownResponse, "open secure channel");
    }
    BinaryReader reader(body);
    const OpenSecureChannelResponse opened = decodeOpenSecureChannelResponse(reader);
    if (opened.header.serviceResult.isBad()) {
        throw DisconnectError(opened.header.serviceResult.code, "open secure channel");
    }
    if (renew && opened.channelId != m_channelId) {
        throw DisconnectError(status::BadSecureChannelIdInvalid, "renewal changed the channel id");
    }
    if (!m_crypto.isNone()) m_crypto.addToken(opened.tokenId, opened.serverNonce, renew);
    m_channelId = opened.channelId;
    m_previousTokenId = m_tokenId;
    m_tokenId = opened.tokenId;
    m_lifetimeMs = opened.revisedLifetimeMs;
    // The creation time is taken once the answer arrives, so the renewal interval counts from
    // there. Clearing m_renewRetryAt removes any pending retry delay.
    m_tokenCreated = Clock::now().time_since_epoch().count();
    m_renewRetryAt = 0;
}

std::string_view SecureChannel::intern_exchange(const char* messageType, BinaryWriter& message,
                                                std::chrono::milliseconds timeout,
                                                uint32_t& typeId) {
    // One deadline covers both sending and receiving.
    const Clock::time_point deadline = Clock::now() + timeout;
    const uint32_t requestId = intern_send(messageType, message, deadline);
    return intern_receive(requestId, deadline, typeId);
}

uint32_t SecureChannel::intern_send(const char* messageType, BinaryWriter& message,
                                    Clock::time_point deadline) {
    const NegotiatedLimits& limits = m_transport.negotiated();
    // The server's request limit applies to the message without the header room reserved in front.
    const std::size_t messageSize = message.size() - MSG_CHUNK_PREFIX;
    if (limits.maxRequestSize != 0 && messageSize > limits.maxRequestSize) {
        throw StatusCodeError(status::BadRequestTooLarge, "request over the server's limit");
    }
    const uint32_t requestId = ++m_requestId;
    if (m_sequenceNumber > SEQUENCE_WRAP_LIMIT) m_sequenceNumber = 1;

    try {
        // Single-chunk framing applies when there is no security, the type is MSG, and the whole
        // message with its headers fits one send chunk. OPN and CLO always go through
        // intern_encode.
        const bool single = m_crypto.isNone() && std::string_view(messageType) == "MSG" &&
                            message.size() <= limits.sendChunkSize;
        if (single) {
            // The common case: the headers go into the room left in front, nothing is copied.
            BinaryWriter headers;
            // 4 bytes of "MSGF" plus five UInt32 fields (size, channel, token, sequence, request
            // id) make 24 bytes, exactly MSG_CHUNK_PREFIX.
            headers.writeBytes("MSGF");
            headers.writeUInt32(static_cast<uint32_t>(message.size()));
            headers.writeUInt32(m_channelId);
            headers.writeUInt32(m_tokenId);
            headers.writeUInt32(m_sequenceNumber++);
            headers.writeUInt32(requestId);
            message.patchBytes(0, headers.bytes());
            m_transport.send(message.bytes(), deadline);
        } else {
            SecureChunk header;
            header.messageType = messageType;
            header.channelId = m_channelId;
            header.securityPolicyUri = SECURITY_POLICY_NONE;
            header.tokenId = m_tokenId;
            header.requestId = requestId;
            const auto chunks =
                intern_encode(header, std::string_view(message.bytes()).substr(MSG_CHUNK_PREFIX));
            // Checked after encoding but before the first send, so an over-long request puts
            // nothing on the wire.
            if (limits.maxRequestChunks != 0 && chunks.size() > limits.maxRequestChunks) {
                throw StatusCodeError(status::BadRequestTooLarge, "request needs too many chunks");
            }
            for (const auto& chunk : chunks) m_transport.send(chunk, deadline);
        }
        ++m_requests;
    } catch (const DisconnectError& error) {
        intern_broken(error);
        throw;
    }
    return requestId;
}

std::string_view SecureChannel::intern_receive(uint32_t requestId, Clock::time_point deadline,
                                               uint32_t& typeId) {
    try {
        for (;;) {
            const SecureChunkView chunk = m_crypto.open(m_transport.receive(deadline, true));
            // Each chunk is checked before assembly, so a wrong channel, token or sequence ends
            // the channel right away.
            intern_receiveChecked(chunk);
            // add returns false until a final chunk completes a message.
            if (!m_assembler.add(chunk)) continue;
            const uint32_t answered = m_assembler.requestId();
            if (answered != requestId) {
                // The answer to the request send() started is kept for receive(); a late
                // answer to an earlier, abandoned request is dropped.
                if (answered == m_outstandingId && !m_outstandingAnswered) {
                    BinaryReader reader(m_assembler.message());
                    readTypeId(reader, m_outstandingTypeId);
                    m_outstandingBody.assign(m_assembler.message().substr(reader.position()));
                    m_outstandingAnswered = true;
                }
                continue;
            }
            BinaryReader reader(m_assembler.message());
            readTypeId(reader, typeId);
            // Only a matching answer counts as activity, which pushes the idle request further
            // out.
            m_lastActivity = Clock::now().time_since_epoch().count();
            return m_assembler.message().substr(reader.position());
        }
    } catch (const DisconnectError& error) {
        intern_broken(error);
        throw;
    }
}

// An interruption leaves the channel open, so after resetInterrupt the caller can use it again.
void SecureChannel::intern_broken(const DisconnectError& error) noexcept {
    if (error.code() != status::BadRequestInterrupted) {
        m_open = false;
        m_transport.close();
    }
}

std::vector<std::string> SecureChannel::intern_encode(const SecureChunk& header,
                                                      std::string_view body) {
    return m_crypto.encode(header, body, m_transport.negotiated().sendChunkSize, m_sequenceNumber);
}

// Any CLO from the server ends the channel. The channel id is checked only once known, since it is
// 0 before the first OPN answer. MSG chunks may carry the current or the previous token, which
// covers the overlap after a renewal.
void SecureChannel::intern_receiveChecked(const SecureChunkView& chunk) {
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

// Waits under m_renewMutex until the earlier of the renewal time and the idle time. It wakes early
// when stopped or when setIdleRequest changes the settings. The loop ends once the channel is no
// longer open.
void SecureChannel::maintenanceLoop() {
    std::unique_lock lock(m_renewMutex);
    while (!m_stopRenewal && isOpen()) {
        const auto lifetime = std::chrono::milliseconds(m_lifetimeMs.load());
        const Clock::time_point created{Clock::duration(m_tokenCreated.load())};
        const Clock::time_point retryAt{Clock::duration(m_renewRetryAt.load())};
        const Clock::time_point renewAt =
            std::max(created + std::max(MIN_RENEW_INTERVAL, lifetime * 3 / 4), retryAt);
        Clock::time_point wakeAt = renewAt;
        const bool idleSet = m_idleInterval.count() > 0;
        Clock::time_point idleAt = Clock::time_point::max();
        if (idleSet) {
            idleAt = Clock::time_point{Clock::duration(m_lastActivity.load())} + m_idleInterval;
            wakeAt = std::min(wakeAt, idleAt);
        }
        const uint64_t seen = m_settingsChanged;
        m_renewCondition.wait_until(
            lock, wakeAt, [this, seen] { return m_stopRenewal || m_settingsChanged != seen; });
        if (m_stopRenewal) break;
        if (m_settingsChanged != seen) continue;
        const Clock::time_point now = Clock::now();

        if (now >= renewAt) {
            // try_lock means the loop never waits behind a request; that request checks
            // intern_renewalDue itself.
            std::unique_lock wire(m_wireMutex, std::try_to_lock);
            if (!wire) {
                // A request is on the wire and renews on its way; look again shortly.
                m_renewCondition.wait_for(lock, RENEW_RETRY, [this] { return m_stopRenewal; });
                continue;
            }
            // Releases m_renewMutex before renewing, so stopRenewal and setIdleRequest can still
            // take it. stopRenewal's interrupt can then cut a blocked renewal short.
            lock.unlock();
            try {
                // Checks again under the wire lock, because a request may have renewed the token
                // meanwhile.
                if (isOpen() && intern_renewalDue()) intern_renew();
            } catch (const std::exception&) {
                // A lost connection ends the loop below; an interruption is tried again later.
            }
            wire.unlock();
            lock.lock();
            continue;
        }

        if (idleSet && now >= idleAt && m_idleRequest) {
            // The function is copied, so it can run without the mutex while setIdleRequest
            // replaces the stored one.
            const std::function<void()> idle = m_idleRequest;
            lock.unlock();
            try {
                idle();
            } catch (const std::exception&) {
                // The owner of the request handles its own failures.
            }
            // Also after a failure: the next try comes one interval later.
            m_lastActivity =
                std::max(m_lastActivity.load(), Clock::now().time_since_epoch().count());
            lock.lock();
        }
    }
}

}  // namespace opcua
