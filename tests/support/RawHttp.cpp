#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* HEAD_END = "\r\n\r\n";
constexpr size_t READ_PIECE = 64 * 1024;
constexpr size_t ANSWER_LIMIT = 1024 * 1024;

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

bool hasWholeHead(const std::string& answer) { return answer.find(HEAD_END) != std::string::npos; }

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

RawConnection::RawConnection(int port, std::chrono::milliseconds deadline)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    if (m_fd < 0) {
        throw std::runtime_error("no socket for a raw connection");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        m_connected = true;
        return;
    }
    if (errno != EINPROGRESS) {
        return;
    }
    const auto end = Clock::now() + deadline;
    pollfd wanted{m_fd, POLLOUT, 0};
    while (::poll(&wanted, 1, millisecondsUntil(end)) == 0 && Clock::now() < end) {
    }
    int error = 0;
    socklen_t length = sizeof(error);
    m_connected = (wanted.revents & POLLOUT) != 0 &&
                  ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

RawConnection::~RawConnection() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : m_fd(other.m_fd), m_connected(other.m_connected) {
    other.m_fd = -1;
    other.m_connected = false;
}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.m_fd;
        m_connected = other.m_connected;
        other.m_fd = -1;
        other.m_connected = false;
    }
    return *this;
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t sent =
            ::send(m_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            offset += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;  // EPIPE, ECONNRESET: the server has gone
        }
        if (Clock::now() >= end) {
            return false;
        }
        pollfd wanted{m_fd, POLLOUT, 0};
        ::poll(&wanted, 1, millisecondsUntil(end));
    }
    return true;
}

bool RawConnection::readAvailable(std::string& into, size_t limit) {
    char buffer[READ_PIECE];
    while (into.size() < limit) {
        const ssize_t got =
            ::recv(m_fd, buffer, std::min(sizeof(buffer), limit - into.size()), MSG_DONTWAIT);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        }
        return false;  // end of stream or reset
    }
    return true;
}

UploadResult RawConnection::upload(const std::function<std::string()>& next,
                                   std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    UploadResult result;
    std::string piece;
    size_t offset = 0;
    while (true) {
        if (offset == piece.size()) {
            piece = next();
            offset = 0;
            if (piece.empty()) {
                result.sentEverything = true;
                break;
            }
        }
        if (Clock::now() >= end) {
            result.timedOut = true;
            return result;
        }
        pollfd wanted{m_fd, POLLIN | POLLOUT, 0};
        ::poll(&wanted, 1, millisecondsUntil(end));
        if ((wanted.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!readAvailable(result.answer, ANSWER_LIMIT)) {
                result.closedByPeer = true;
                return result;
            }
            if (hasWholeHead(result.answer)) {
                return result;  // answered before the end: stop sending
            }
        }
        if ((wanted.revents & POLLOUT) != 0) {
            const ssize_t sent = ::send(m_fd, piece.data() + offset, piece.size() - offset,
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                offset += static_cast<size_t>(sent);
                result.bytesSent += static_cast<uint64_t>(sent);
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                result.closedByPeer = true;
                readAvailable(result.answer, ANSWER_LIMIT);
                return result;
            }
        }
    }
    while (!hasWholeHead(result.answer)) {
        if (Clock::now() >= end) {
            result.timedOut = true;
            break;
        }
        pollfd wanted{m_fd, POLLIN, 0};
        ::poll(&wanted, 1, millisecondsUntil(end));
        if (!readAvailable(result.answer, ANSWER_LIMIT)) {
            result.closedByPeer = !hasWholeHead(result.answer);
            break;
        }
    }
    return result;
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds deadline, size_t limit) {
    const auto end = Clock::now() + deadline;
    std::string answer;
    while (answer.size() < limit && Clock::now() < end) {
        pollfd wanted{m_fd, POLLIN, 0};
        ::poll(&wanted, 1, millisecondsUntil(end));
        if (!readAvailable(answer, limit)) {
            break;
        }
    }
    return answer;
}

std::string RawConnection::readHead(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    std::string answer;
    while (!hasWholeHead(answer) && Clock::now() < end) {
        pollfd wanted{m_fd, POLLIN, 0};
        ::poll(&wanted, 1, millisecondsUntil(end));
        if (!readAvailable(answer, ANSWER_LIMIT)) {
            break;
        }
    }
    return answer;
}

bool RawConnection::waitForClose(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    std::string dropped;
    do {
        pollfd wanted{m_fd, POLLIN, 0};
        ::poll(&wanted, 1, millisecondsUntil(end));
        dropped.clear();
        if (!readAvailable(dropped, ANSWER_LIMIT)) {
            return true;
        }
    } while (Clock::now() < end);
    return false;
}

int statusOf(const std::string& answer) {
    // "HTTP/1.1 411 Length Required"
    if (answer.compare(0, 5, "HTTP/") != 0) {
        return 0;
    }
    const auto blank = answer.find(' ');
    if (blank == std::string::npos || blank + 4 > answer.size()) {
        return 0;
    }
    const std::string code = answer.substr(blank + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return std::stoi(code);
}

std::optional<std::string> headerOf(const std::string& answer, const std::string& name) {
    const std::string wanted = lowerCase(name);
    const size_t headEnd = std::min(answer.find(HEAD_END), answer.size());
    size_t start = answer.find("\r\n");
    while (start != std::string::npos && start < headEnd) {
        start += 2;
        const size_t end = std::min(answer.find("\r\n", start), headEnd);
        const std::string line = answer.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lowerCase(trimmed(line.substr(0, colon))) == wanted) {
            return trimmed(line.substr(colon + 1));
        }
        start = end;
    }
    return std::nullopt;
}

std::string bodyOf(const std::string& answer) {
    const size_t headEnd = answer.find(HEAD_END);
    return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}

}  // namespace testsupport
