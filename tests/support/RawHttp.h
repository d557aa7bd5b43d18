#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// What came of sending a stream of bytes to a server that may answer or close before the end.
struct UploadResult {
    uint64_t bytesSent = 0;
    bool sentEverything = false;
    // The server closed or reset the connection (or a send failed) before the upload ended.
    bool closedByPeer = false;
    bool timedOut = false;
    // What the server sent back: its answer's head at least, when it answered.
    std::string answer;
};

// A plain TCP connection to 127.0.0.1 for what a normal HTTP client will not send: a head that
// never ends, a body of hundreds of megabytes, one byte at a time, or nothing at all. Sends never
// raise SIGPIPE and every wait has a deadline, so a server that closes early or never answers
// ends a call instead of hanging the test. The socket is closed when the object goes away.
class RawConnection {
  public:
    // Waits up to the deadline for the connection to be established; a connection that is not
    // established by then stays pending (connected() is false).
    explicit RawConnection(int port, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }

    // Sends every byte; false when the peer closed or reset the connection first, or the
    // deadline passed.
    bool send(std::string_view bytes,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Sends the pieces that `next` hands out (an empty piece ends them) while watching for an
    // answer, and stops sending as soon as the server has answered with a whole head or closed
    // the connection. After the last piece it waits for the answer's head until the deadline.
    UploadResult upload(const std::function<std::string()>& next,
                        std::chrono::milliseconds deadline);
    // Everything the server sends until it closes the connection, `limit` bytes have arrived
    // or the deadline passes.
    std::string readUntilClosed(std::chrono::milliseconds deadline,
                                size_t limit = 64 * 1024 * 1024);
    // Reads until a whole answer head has arrived (and whatever came with it), the server
    // closes or the deadline passes.
    std::string readHead(std::chrono::milliseconds deadline);
    // True when the server closes or resets the connection within the deadline; what it sends
    // meanwhile is dropped.
    bool waitForClose(std::chrono::milliseconds deadline);

  private:
    // Reads what is there without waiting: false once the peer has closed or reset.
    bool readAvailable(std::string& into, size_t limit);

    int m_fd = -1;
    bool m_connected = false;
};

// The status code of an answer ("HTTP/1.1 411 Length Required" → 411); 0 when the text does
// not start with a status line.
int statusOf(const std::string& answer);
// The value of a header in the answer's head (name in any case, value trimmed); nothing when
// the head does not carry it.
std::optional<std::string> headerOf(const std::string& answer, const std::string& name);
// What follows the answer's head.
std::string bodyOf(const std::string& answer);

}  // namespace testsupport
