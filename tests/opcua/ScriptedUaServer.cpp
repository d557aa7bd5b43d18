#include "ScriptedUaServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/ChannelMessages.h"
#include "opcua/NodeId.h"
#include "opcua/ServiceHeaders.h"

namespace opcuatest {

namespace {

constexpr int WAIT_MS = 30000;

bool readExactly(int socket, char* into, std::size_t count) {
    while (count > 0) {
        pollfd waiting{socket, POLLIN, 0};
        if (::poll(&waiting, 1, WAIT_MS) != 1) throw std::runtime_error("client sent nothing");
        const ssize_t got = ::recv(socket, into, count, 0);
        if (got <= 0) return false;
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::string ScriptedConnection::readMessage() {
    std::string message(opcua::MESSAGE_HEADER_SIZE, '\0');
    if (!readExactly(m_socket, message.data(), message.size())) return {};
    const auto header = opcua::decodeMessageHeader(message);
    message.resize(header.size);
    if (!readExactly(m_socket, message.data() + opcua::MESSAGE_HEADER_SIZE,
                     header.size - opcua::MESSAGE_HEADER_SIZE)) {
        return {};
    }
    return message;
}

void ScriptedConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) throw std::runtime_error("client went away");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void ScriptedConnection::close() { ::shutdown(m_socket, SHUT_RDWR); }

void ScriptedConnection::acknowledgeHello(uint32_t receiveBufferSize, uint32_t sendBufferSize,
                                          uint32_t maxMessageSize) {
    const std::string hello = readMessage();
    if (hello.compare(0, 4, "HELF") != 0) throw std::runtime_error("expected Hello");
    opcua::BinaryWriter ack;
    ack.writeBytes("ACKF");
    ack.writeUInt32(28);
    ack.writeUInt32(0);
    ack.writeUInt32(receiveBufferSize);
    ack.writeUInt32(sendBufferSize);
    ack.writeUInt32(maxMessageSize);
    ack.writeUInt32(0);
    send(ack.bytes());
}

opcua::SecureChunk ScriptedConnection::readChunk() {
    const std::string message = readMessage();
    if (message.empty()) throw std::runtime_error("client closed the connection");
    return opcua::decodeSecureChunk(message);
}

void ScriptedConnection::answerOpen(const opcua::SecureChunk& request, uint32_t lifetimeMs) {
    opcua::OpenSecureChannelResponse response;
    response.header.timestamp = opcua::DateTime::now();
    response.channelId = channelId;
    response.tokenId = ++tokenId;
    response.createdAt = opcua::DateTime::now();
    response.revisedLifetimeMs = lifetimeMs;
    opcua::BinaryWriter body;
    opcua::encode(body, opcua::NodeId(0, opcua::typeids::OpenSecureChannelResponse));
    opcua::encode(body, response);

    opcua::SecureChunk header;
    header.messageType = "OPN";
    header.channelId = channelId;
    header.securityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
    header.requestId = request.requestId;
    for (const auto& chunk :
         opcua::encodeSecureMessage(header, body.bytes(), 65536, sequenceNumber)) {
        send(chunk);
    }
}

void ScriptedConnection::sendResponse(const opcua::SecureChunk& request, uint32_t typeId,
                                      std::string_view body, char chunkType) {
    opcua::BinaryWriter message;
    opcua::encode(message, opcua::NodeId(0, typeId));
    message.writeBytes(body);
    sendChunk(request.requestId, message.bytes(), chunkType);
}

void ScriptedConnection::sendChunk(uint32_t requestId, std::string_view body, char chunkType) {
    opcua::BinaryWriter chunk;
    chunk.writeBytes("MSG");
    chunk.writeByte(static_cast<uint8_t>(chunkType));
    chunk.writeUInt32(0);
    chunk.writeUInt32(channelId);
    chunk.writeUInt32(tokenId);
    chunk.writeUInt32(sequenceNumber++);
    chunk.writeUInt32(requestId);
    chunk.writeBytes(body);
    chunk.patchUInt32(4, static_cast<uint32_t>(chunk.size()));
    send(chunk.bytes());
}

ScriptedUaServer::ScriptedUaServer(Script script) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted server cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this, script = std::move(script)] {
        try {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, WAIT_MS) != 1) throw std::runtime_error("no client came");
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            {
                const std::lock_guard lock(m_mutex);
                m_connection = connection;
            }
            ScriptedConnection peer(connection);
            script(peer);
        } catch (const std::exception& error) {
            const std::lock_guard lock(m_mutex);
            m_failure = error.what();
        }
    });
}

std::string ScriptedUaServer::finish() {
    if (m_thread.joinable()) m_thread.join();
    const std::lock_guard lock(m_mutex);
    return m_failure;
}

ScriptedUaServer::~ScriptedUaServer() {
    {
        const std::lock_guard lock(m_mutex);
        if (m_connection >= 0) ::shutdown(m_connection, SHUT_RDWR);
    }
    ::shutdown(m_listener, SHUT_RDWR);
    finish();
    if (m_connection >= 0) ::close(m_connection);
    ::close(m_listener);
}

}  // namespace opcuatest
