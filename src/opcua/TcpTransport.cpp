#include "opcua/TcpTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/MessageChunk.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr uint32_t PROTOCOL_VERSION = 0;
constexpr std::size_t MAX_ENDPOINT_URL = 4096;
constexpr std::size_t READ_SLICE = 64 * 1024;
// An Acknowledge or Error message is small; anything else before the handshake is over is wrong.
constexpr uint32_t MAX_HANDSHAKE_MESSAGE = 8192;

int remainingMillis(TcpTransport::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - TcpTransport::Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000));
}

}  // namespace

TcpTransport::TcpTransport(const TransportLimits& limits) : m_limits(limits) {
    m_limits.receiveBufferSize = std::max(m_limits.receiveBufferSize, MIN_BUFFER_SIZE);
    m_limits.sendBufferSize = std::max(m_limits.sendBufferSize, MIN_BUFFER_SIZE);
}

TcpTransport::~TcpTransport() { close(); }

void TcpTransport::open(const std::string& host, uint16_t port, const std::string& endpointUrl,
                        Clock::time_point deadline) {
    close();
    intern_connectSocket(host, port, deadline);
    intern_helloAcknowledge(endpointUrl, deadline);
}

void TcpTransport::close() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
    m_inboxStart = 0;
    m_inboxEnd = 0;
}

void TcpTransport::intern_fail(uint32_t code, const std::string& what) {
    close();
    throw DisconnectError(code, what);
}

void TcpTransport::intern_connectSocket(const std::string& host, uint16_t port,
                                        Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (resolved != 0) {
        throw DisconnectError(status::BadTcpEndpointUrlInvalid,
                              "cannot resolve " + host + " (" + ::gai_strerror(resolved) + ")");
    }
    std::string lastError = "no address";
    for (addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        m_socket = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address->ai_protocol);
        if (m_socket < 0) continue;
        int connected = ::connect(m_socket, address->ai_addr, address->ai_addrlen);
        if (connected != 0 && errno == EINPROGRESS) {
            pollfd waiting{m_socket, POLLOUT, 0};
            if (::poll(&waiting, 1, remainingMillis(deadline)) == 1) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length);
                errno = error;
                connected = error == 0 ? 0 : -1;
            } else {
                errno = ETIMEDOUT;
            }
        }
        if (connected == 0) break;
        lastError = std::strerror(errno);
        ::close(m_socket);
        m_socket = -1;
    }
    ::freeaddrinfo(addresses);
    if (m_socket < 0) {
        throw DisconnectError(status::BadNotConnected,
                              "cannot connect to " + host + ":" + service + " (" + lastError + ")");
    }
    const int noDelay = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // From now on the socket blocks in recv() for at most a slice; sends do not block
    // (MSG_DONTWAIT) and wait for room with poll().
    timeval slice{};
    slice.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(RECEIVE_SLICE).count());
    const int flags = ::fcntl(m_socket, F_GETFL);
    if (flags < 0 || ::fcntl(m_socket, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
        const std::string error = std::strerror(errno);
        close();
        throw DisconnectError(status::BadCommunicationError,
                              "cannot set up the socket (" + error + ")");
    }
}

void TcpTransport::intern_helloAcknowledge(const std::string& endpointUrl,
                                           Clock::time_point deadline) {
    if (endpointUrl.size() > MAX_ENDPOINT_URL) {
        intern_fail(status::BadTcpEndpointUrlInvalid, "endpoint url too long");
    }
    BinaryWriter hello;
    hello.writeBytes("HELF");
    hello.writeUInt32(0);
    hello.writeUInt32(PROTOCOL_VERSION);
    hello.writeUInt32(m_limits.receiveBufferSize);
    hello.writeUInt32(m_limits.sendBufferSize);
    hello.writeUInt32(m_limits.maxMessageSize);
    hello.writeUInt32(m_limits.maxChunkCount);
    hello.writeString(endpointUrl);
    hello.patchUInt32(4, static_cast<uint32_t>(hello.size()));
    send(hello.bytes(), deadline);

    const std::string_view acknowledge = receive(deadline);
    const MessageHeader header = decodeMessageHeader(acknowledge);
    if (header.type != "ACK") intern_fail(status::BadTcpMessageTypeInvalid, "expected Acknowledge");
    try {
        BinaryReader reader(acknowledge.substr(MESSAGE_HEADER_SIZE));
        reader.readUInt32();  // protocol version of the server; any is fine for version 0
        const uint32_t serverReceive = reader.readUInt32();
        const uint32_t serverSend = reader.readUInt32();
        m_negotiated.maxRequestSize = reader.readUInt32();
        m_negotiated.maxRequestChunks = reader.readUInt32();
        if (serverReceive < MIN_BUFFER_SIZE || serverSend < MIN_BUFFER_SIZE) {
            intern_fail(status::BadTcpInternalError, "server announced a buffer below 8192 bytes");
        }
        m_negotiated.sendChunkSize = std::min(m_limits.sendBufferSize, serverReceive);
        m_negotiated.receiveChunkSize = std::min(m_limits.receiveBufferSize, serverSend);
    } catch (const DisconnectError&) {
        throw;
    } catch (const StatusCodeError& error) {
        intern_fail(status::BadTcpInternalError,
                    std::string("malformed Acknowledge: ") + error.what());
    }
}

void TcpTransport::intern_waitWritable(Clock::time_point deadline) {
    pollfd fd{m_socket, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, remainingMillis(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) intern_fail(status::BadCommunicationError, std::strerror(errno));
        if (ready == 0) intern_fail(status::BadTimeout, "the server takes nothing in time");
        return;
    }
}

void TcpTransport::send(std::string_view bytes, Clock::time_point deadline) {
    if (m_socket < 0) throw DisconnectError(status::BadNotConnected, "send");
    while (!bytes.empty()) {
        const ssize_t sent =
            ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            intern_waitWritable(deadline);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            intern_fail(
                status::BadConnectionClosed,
                std::string("connection lost while sending (") + std::strerror(errno) + ")");
        }
    }
}

void TcpTransport::intern_fill(std::size_t bytes, Clock::time_point deadline, bool interruptible) {
    while (m_inboxEnd - m_inboxStart < bytes) {
        if (m_inboxStart == m_inboxEnd) {
            m_inboxStart = m_inboxEnd = 0;
        } else if (m_inboxStart > 0 && m_inbox.size() - m_inboxEnd < READ_SLICE) {
            std::memmove(m_inbox.data(), m_inbox.data() + m_inboxStart, m_inboxEnd - m_inboxStart);
            m_inboxEnd -= m_inboxStart;
            m_inboxStart = 0;
        }
        if (m_inbox.size() - m_inboxEnd < READ_SLICE) m_inbox.resize(m_inboxEnd + READ_SLICE);
        if (interruptible && m_interrupted.load()) {
            // The socket stays open: the interrupted exchange is only abandoned.
            throw DisconnectError(status::BadRequestInterrupted, "request interrupted");
        }
        // Returns what is there at once, or blocks for at most RECEIVE_SLICE.
        const std::size_t space = m_inbox.size() - m_inboxEnd;
        const ssize_t got = ::recv(m_socket, m_inbox.data() + m_inboxEnd, space, 0);
        if (got > 0) {
            m_inboxEnd += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) intern_fail(status::BadConnectionClosed, "server closed the connection");
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Clock::now() >= deadline) {
                intern_fail(status::BadTimeout, "no answer from the server in time");
            }
        } else if (errno != EINTR) {
            intern_fail(status::BadConnectionClosed,
                        std::string("connection lost (") + std::strerror(errno) + ")");
        }
    }
}

std::string_view TcpTransport::receive(Clock::time_point deadline, bool interruptible) {
    if (m_socket < 0) throw DisconnectError(status::BadNotConnected, "receive");
    intern_fill(MESSAGE_HEADER_SIZE, deadline, interruptible);
    const MessageHeader header = decodeMessageHeader(
        std::string_view(m_inbox.data() + m_inboxStart, m_inboxEnd - m_inboxStart));

    const bool handshake = header.type == "ACK" || header.type == "ERR";
    if (!handshake && !isSecureMessageType(header.type)) {
        intern_fail(status::BadTcpMessageTypeInvalid, "unknown message type from the server");
    }
    const uint32_t limit = handshake                            ? MAX_HANDSHAKE_MESSAGE
                           : m_negotiated.receiveChunkSize != 0 ? m_negotiated.receiveChunkSize
                                                                : m_limits.receiveBufferSize;
    if (header.size < MESSAGE_HEADER_SIZE + (handshake ? 0 : 16) || header.size > limit) {
        intern_fail(status::BadTcpMessageTooLarge, "message chunk size out of range");
    }
    intern_fill(header.size, deadline, interruptible);
    const std::string_view chunk(m_inbox.data() + m_inboxStart, header.size);
    m_inboxStart += header.size;

    if (header.type == "ERR") {
        uint32_t code = status::BadTcpInternalError;
        std::string reason;
        try {
            BinaryReader reader(chunk.substr(MESSAGE_HEADER_SIZE));
            code = reader.readUInt32();
            reason = reader.readString();
        } catch (const StatusCodeError&) {
            reason = "malformed Error message";
        }
        intern_fail(status::isBad(code) ? code : status::BadTcpInternalError,
                    "server reported an error (" + reason + ")");
    }
    return chunk;
}

void TcpTransport::interrupt() noexcept { m_interrupted.store(true); }

void TcpTransport::resetInterrupt() noexcept { m_interrupted.store(false); }

}  // namespace opcua
