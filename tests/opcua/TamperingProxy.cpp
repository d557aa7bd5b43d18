#include "TamperingProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "opcua/MessageChunk.h"

namespace opcuatest {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

bool sendAll(int socket, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t sent =
            ::send(socket, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        offset += static_cast<std::size_t>(sent);
    }
    return true;
}

struct Pair {
    int client = -1;
    int server = -1;
    std::string fromServer;  // bytes of an incomplete chunk

    void close() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
        client = server = -1;
        fromServer.clear();
    }
};

}  // namespace

TamperingProxy::TamperingProxy(int serverPort) : m_serverPort(serverPort) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("proxy: no listening socket");
    }
    m_port = ntohs(address.sin_port);
    m_wake = ::eventfd(0, 0);
    if (m_wake < 0) throw std::runtime_error("proxy: no eventfd");
    m_thread = std::thread(&TamperingProxy::run, this);
}

TamperingProxy::~TamperingProxy() {
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
        // The thread is stopped by the closed listener below at the latest.
    }
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake);
}

void TamperingProxy::run() {
    Pair pair;
    char buffer[65536];
    for (;;) {
        pollfd waiting[4] = {{m_wake, POLLIN, 0},
                             {m_listener, POLLIN, 0},
                             {pair.client, POLLIN, 0},
                             {pair.server, POLLIN, 0}};
        if (::poll(waiting, 4, -1) < 0) break;
        if (waiting[0].revents != 0) break;
        if (waiting[1].revents & POLLIN) {
            pair.close();
            pair.client = ::accept(m_listener, nullptr, nullptr);
            pair.server = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in server = loopback(m_serverPort);
            if (pair.client < 0 || pair.server < 0 ||
                ::connect(pair.server, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
                    0) {
                pair.close();
            }
            continue;
        }
        if (waiting[2].revents != 0) {
            const ssize_t got = ::recv(pair.client, buffer, sizeof buffer, 0);
            if (got <= 0 || !sendAll(pair.server, std::string(buffer, static_cast<size_t>(got)))) {
                pair.close();
                continue;
            }
        }
        if (waiting[3].revents != 0) {
            const ssize_t got = ::recv(pair.server, buffer, sizeof buffer, 0);
            if (got <= 0) {
                pair.close();
                continue;
            }
            pair.fromServer.append(buffer, static_cast<std::size_t>(got));
            // Whole chunks go on; an armed proxy flips a byte of the first MSG chunk.
            while (pair.fromServer.size() >= opcua::MESSAGE_HEADER_SIZE) {
                const opcua::MessageHeader header = opcua::decodeMessageHeader(pair.fromServer);
                if (pair.fromServer.size() < header.size) break;
                std::string chunk = pair.fromServer.substr(0, header.size);
                pair.fromServer.erase(0, header.size);
                if (header.type == "MSG" && m_armed.exchange(false)) {
                    const std::size_t middle =
                        opcua::MSG_CHUNK_PREFIX + (chunk.size() - opcua::MSG_CHUNK_PREFIX) / 2;
                    chunk[middle] = static_cast<char>(chunk[middle] ^ 0x01);
                    ++m_tampered;
                }
                if (!sendAll(pair.client, chunk)) {
                    pair.close();
                    break;
                }
            }
        }
    }
    pair.close();
}

}  // namespace opcuatest
