#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/HttpMessage.h"

// What one client may cost the server. Every wait has a deadline, every buffer a bound.
struct HttpServerLimits {
    // Connections beyond these are closed at once, unless the oldest connection that is still
    // waiting for a request head (idle, or sending it slowly) can be closed to make room.
    size_t maxConnections = 512;
    size_t maxConnectionsPerAddress = 128;
    // A whole request head (and the TLS handshake) must arrive within this time, counted from
    // when the server starts waiting for it: a new connection, or the end of the previous answer.
    std::chrono::milliseconds headDeadline{10'000};
    std::chrono::milliseconds bodyDeadline{30'000};
    std::chrono::milliseconds writeDeadline{30'000};
    // Request line plus header fields.
    uint32_t maxHeadBytes = 16 * 1024;
    size_t maxHeaderFields = 100;
    // The largest body any route may take; a route's own limit is at most this.
    uint64_t maxBodyBytes = 1024 * 1024;
};

// An HTTP/1.1 server (plain or TLS) on Boost.Beast and Asio. A few I/O threads serve every
// connection without a thread of their own; the handlers run on a small pool, so a slow handler
// never holds up reading or writing other connections.
//
// A request is handled in two steps: once its head has arrived, `HeadCheck` decides whether the
// body is read at all (and up to how many bytes) or an answer goes out at once; then `Handler`
// answers the whole request. Heads with more fields or bytes than the limits allow get 431,
// bodies above the limit 413, both followed by the end of the connection.
class HttpServer {
  public:
    struct HeadDecision {
        // An answer that goes out without reading the body.
        std::optional<HttpResponse> answer;
        uint64_t bodyLimit = 0;
        // The handler neither blocks nor takes long: it runs on the I/O thread, without the
        // hand-over to the pool and back.
        bool quick = false;
    };
    using HeadCheck = std::function<HeadDecision(const HttpRequest& head)>;
    using Handler = std::function<HttpResponse(HttpRequest& request)>;

    HttpServer(HttpServerLimits limits, HeadCheck headCheck, Handler handler,
               size_t handlerThreads = 4);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves TLS 1.2 and newer, forward-secret ciphers only, with this certificate (chain) and
    // key (PEM). False, with the reason, when they cannot be used; the server stays plain.
    bool useTls(const std::string& certificateFile, const std::string& keyFile, std::string& error);
    bool tls() const;

    // Fields every answer carries (the server's own refusals too).
    void setCommonHeaders(std::vector<std::pair<std::string, std::string>> headers);

    // Binds and listens; port 0 takes any free port. The port bound, or -1 with the reason.
    int bind(const std::string& address, int port, std::string& error);
    // Starts the I/O threads; answers flow from now on.
    void start();
    // Ends every connection and joins every thread; a handler that runs is waited for.
    void stop();

    // Connections open now (for tests and metrics).
    size_t connectionCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
