/*
 * Runs the API's HTTP/1.1 server on Boost.Beast. The acceptor admits each socket through the
 * ConnectionTable and starts a plain or TLS Session on its own strand. A session reads a head,
 * asks the head check to answer at once or to give a body limit, reads the body, then runs the
 * handler inline when quick or on the thread pool, with the answer posted back to the strand for
 * writing. While keep-alive holds it loops to the next head. useTls, setCommonHeaders and bind are
 * called before start, and stop joins the I/O threads before the pool.
 */
#include "api/HttpServer.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "api/ConnectionTable.h"
#include "api/RequestHead.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Also given to the io_context as its concurrency hint.
constexpr size_t IO_THREADS = 2;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);
// How long, and how much, a refused body is read and dropped before the connection closes.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
// At most 1 MiB of a refused body is read and dropped.
constexpr size_t LINGER_BYTES = 1024 * 1024;

std::string reasonOf(int status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// Refusals always close, since what follows the head may still be unread.
HttpResponse refusal(int status) {
    HttpResponse response = HttpResponse::text(status, reasonOf(status));
    response.close = true;
    return response;
}

// What the sessions share with the server.
struct ServerContext {
    HttpServerLimits limits;
    HttpServer::HeadCheck headCheck;
    HttpServer::Handler handler;
    std::vector<std::pair<std::string, std::string>> commonHeaders;
    ConnectionTable table;
    asio::thread_pool* pool = nullptr;
    bool tls = false;

    ServerContext(HttpServerLimits l, HttpServer::HeadCheck check, HttpServer::Handler h)
        : limits(l), headCheck(std::move(check)), handler(std::move(h)), table(l) {}
};

// Only std::exception is caught; it becomes a plain 500 answer.
HttpResponse answerOf(ServerContext& context, HttpRequest& request) {
    try {
        return context.handler(request);
    } catch (const std::exception&) {
        return HttpResponse::text(500, "Internal error");
    }
}

template <typename Stream>
class Session : public Closable, public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool IS_TLS = !std::is_same_v<Stream, beast::tcp_stream>;

    template <typename... Args>
    Session(std::shared_ptr<ServerContext> context, uint64_t id, std::string address,
            Args&&... args)
        : m_shared(std::move(context)),
          m_context(*m_shared),
          m_id(id),
          m_address(std::move(address)),
          m_stream(std::forward<Args>(args)...) {}

    // Each session's entry leaves the table when the session object is destroyed. An entry that
    // was evicted earlier is already gone, and remove then does nothing.
    ~Session() override { m_context.table.remove(m_id); }

    // Needs a session already owned by a shared_ptr. The entry is marked waiting before the TLS
    // handshake, so a stalled handshake can be evicted too.
    void run() {
        m_context.table.attach(m_id, this->shared_from_this());
        m_context.table.setWaiting(m_id, true);
        asio::dispatch(m_stream.get_executor(), [self = this->shared_from_this()] {
            if constexpr (IS_TLS) {
                // The head deadline also bounds the TLS handshake.
                self->lowest().expires_after(self->m_context.limits.headDeadline);
                self->m_stream.async_handshake(
                    asio::ssl::stream_base::server,
                    [self](beast::error_code ec) { self->onHandshake(ec); });
            } else {
                self->readHead();
            }
        });
    }

    // Called from other threads through the table, so the shutdown is posted onto the session's
    // strand. Closing cancels pending reads, and their handlers end in finish or close.
    void closeSoon() override {
        asio::post(m_stream.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ignored;
            self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->lowest().close();
        });
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(m_stream); }

    void onHandshake(beast::error_code ec) {
        if (ec) {
            lowest().close();
            return;
        }
        readHead();
    }

    void readHead() {
        // Nothing of the previous request may shape a refusal of the next one.
        m_request = HttpRequest{};
        m_quick = false;
        // A new parser for each request. maxBodyBytes is a first bound, narrowed later to the
        // route's limit.
        m_parser.emplace();
        m_parser->header_limit(m_context.limits.maxHeadBytes);
        m_parser->body_limit(m_context.limits.maxBodyBytes);
        // Waiting again between requests makes an idle keep-alive connection evictable.
        m_context.table.setWaiting(m_id, true);
        lowest().expires_after(m_context.limits.headDeadline);
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        // Waiting ends as soon as the head read completes, whatever its result.
        m_context.table.setWaiting(m_id, false);
        if (ec == http::error::header_limit) {
            send(refusal(431));
            return;
        }
        // Raised while parsing the head when Content-Length exceeds maxBodyBytes. The body stays
        // unread, so finish lingers to drain it.
        if (ec == http::error::body_limit) {
            m_unreadBody = true;
            send(refusal(413));
            return;
        }
        if (ec) {
            // A peer close, a cancellation, a timeout, or any error with nothing buffered closes
            // quietly. Other errors with bytes left are taken as a malformed head and get 400.
            if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                ec != beast::error::timeout && m_buffer.size() > 0) {
                send(refusal(400));
                return;
            }
            finish();
            return;
        }
        const auto& head = m_parser->get();
        // Fields are counted by walking the head. More than maxHeaderFields gets 431.
        size_t fields = 0;
        for (auto it = head.begin(); it != head.end(); ++it) {
            ++fields;
        }
        if (fields > m_context.limits.maxHeaderFields) {
            send(refusal(431));
            return;
        }
        const auto target = restapi::parseRequestTarget(
            std::string_view(head.target().data(), head.target().size()));
        if (!target) {
            send(refusal(400));
            return;
        }
        m_request = HttpRequest{};
        m_request.method = std::string(head.method_string());
        m_request.target = std::string(head.target());
        m_request.path = target->path;
        m_request.query = target->query;
        m_request.headers.reserve(fields);
        for (const auto& field : head) {
            m_request.headers.emplace_back(std::string(field.name_string()),
                                           std::string(field.value()));
        }
        m_request.clientAddress = m_address;
        m_request.tls = IS_TLS;
        // Taken from the head for early answers, then updated after the body.
        m_keepAlive = head.keep_alive();

        // The head check runs on the strand before any body is read. An exception from it becomes
        // a 500 answer.
        HttpServer::HeadDecision decision;
        try {
            decision = m_context.headCheck(m_request);
        } catch (const std::exception&) {
            decision.answer = HttpResponse::text(500, "Internal error");
        }
        // An early answer leaves any announced body, by Content-Length or chunked coding, unread.
        // The connection then closes after the answer and drains first.
        const bool bodyFollows = head.has_content_length() || head.chunked();
        if (decision.answer) {
            decision.answer->close = decision.answer->close || bodyFollows;
            m_unreadBody = bodyFollows;
            send(std::move(*decision.answer));
            return;
        }
        // A declared length above the route's limit is refused before reading. Example: bodyLimit
        // 1024 and Content-Length 2000 give 413. Chunked bodies have no length here and hit
        // body_limit in onBody.
        const auto length = m_parser->content_length();
        if (length && *length > decision.bodyLimit) {
            m_unreadBody = true;
            send(refusal(413));
            return;
        }
        m_quick = decision.quick;
        m_parser->body_limit(decision.bodyLimit);
        lowest().expires_after(m_context.limits.bodyDeadline);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](beast::error_code error, size_t) {
                             self->onBody(error);
                         });
    }

    void onBody(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            m_unreadBody = true;
            send(refusal(413));
            return;
        }
        if (ec) {
            finish();
            return;
        }
        m_request.body = std::move(m_parser->get().body());
        m_keepAlive = m_parser->get().keep_alive();
        // No deadline while the handler runs; send sets the write deadline.
        lowest().expires_never();
        // Quick handlers run on the strand itself, holding up this I/O thread until they return.
        if (m_quick) {
            send(answerOf(m_context, m_request));
            return;
        }
        // Other handlers run on the pool, and the answer comes back to the strand, where all
        // stream access happens. `self` keeps the session alive across both posts.
        asio::post(*m_context.pool, [self = this->shared_from_this()] {
            HttpResponse response = answerOf(self->m_context, self->m_request);
            asio::post(
                self->m_stream.get_executor(),
                [self, answer = std::move(response)]() mutable { self->send(std::move(answer)); });
        });
    }

    void send(HttpResponse answer) {
        // readHead clears the request, so a refusal sent before the head was parsed has an empty
        // method and is never treated as HEAD.
        const bool isHead = m_request.method == "HEAD";
        m_response.emplace();
        auto& response = *m_response;
        response.version(11);
        response.result(static_cast<unsigned>(answer.status));
        // Common headers go first, so a handler's header of the same name replaces them through
        // set.
        for (const auto& [name, value] : m_context.commonHeaders) {
            response.set(name, value);
        }
        for (const auto& [name, value] : answer.headers) {
            response.set(name, value);
        }
        if (!answer.contentType.empty()) {
            response.set(http::field::content_type, answer.contentType);
        }
        m_closeAfterWrite = answer.close || !m_keepAlive;
        response.keep_alive(!m_closeAfterWrite);
        // A HEAD answer announces the length of the body it would have had. Only the header is
        // written, through m_headSerializer, which must live until the write completes.
        if (isHead) {
            response.content_length(answer.body.size());
        } else {
            response.body() = std::move(answer.body);
            response.prepare_payload();
        }
        lowest().expires_after(m_context.limits.writeDeadline);
        if (isHead) {
            m_headSerializer.emplace(response);
            http::async_write_header(m_stream, *m_headSerializer,
                                     [self = this->shared_from_this()](
                                         beast::error_code ec, size_t) { self->onWrite(ec); });
            return;
        }
        http::async_write(
            m_stream, response,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        // Frees the finished message and serializer before the next request reuses them.
        m_headSerializer.reset();
        m_response.reset();
        if (ec || m_closeAfterWrite) {
            finish();
            return;
        }
        readHead();
    }

    void finish() {
        beast::error_code ignored;
        if constexpr (IS_TLS) {
            // No wait for the peer's close_notify: the connection ends now.
            SSL_set_quiet_shutdown(m_stream.native_handle(), 1);
        }
        // Shutting down the sending side first lets the client see the answer end before any
        // linger.
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!m_unreadBody) {
            lowest().close();
            return;
        }
        // A client still sending a refused body would see its answer wiped out by the reset
        // that closing on unread data causes: what it sends is read and dropped for a short
        // while first.
        lowest().expires_after(LINGER_TIME);
        drain(0);
    }

    // Reads into m_drainBuffer until an error, the LINGER_TIME expiry, a peer close, or more than
    // LINGER_BYTES in total, then closes. Example: a client pushing 2 MiB is cut off just past 1
    // MiB.
    void drain(size_t drained) {
        lowest().async_read_some(
            asio::buffer(m_drainBuffer),
            [self = this->shared_from_this(), drained](beast::error_code ec, size_t got) {
                if (ec || drained + got > LINGER_BYTES) {
                    self->lowest().close();
                    return;
                }
                self->drain(drained + got);
            });
    }

    // The context outlives every session, whichever is destroyed last at a stop.
    const std::shared_ptr<ServerContext> m_shared;
    // A plain reference into m_shared, valid as long as the session holds it.
    ServerContext& m_context;
    const uint64_t m_id;
    const std::string m_address;
    Stream m_stream;
    beast::flat_buffer m_buffer;
    // Optional so that each request gets a new parser with fresh limits.
    std::optional<http::request_parser<http::string_body>> m_parser;
    HttpRequest m_request;
    bool m_keepAlive = true;
    bool m_closeAfterWrite = false;
    bool m_unreadBody = false;
    bool m_quick = false;
    std::array<char, 4096> m_drainBuffer{};
    // Members rather than locals, so they live until the asynchronous write completes.
    std::optional<http::response<http::string_body>> m_response;
    std::optional<http::response_serializer<http::string_body>> m_headSerializer;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Destroyed from the bottom up: the handler pool first (a request it dropped at the stop still
// holds its connection, whose socket belongs to the I/O context), then the I/O context.
struct HttpServer::Impl {
    std::shared_ptr<ServerContext> shared;
    ServerContext& context;
    std::optional<asio::ssl::context> tlsContext;
    // The hint matches the number of threads start runs on this context.
    asio::io_context io{static_cast<int>(IO_THREADS)};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    asio::thread_pool pool;
    std::vector<std::thread> threads;
    // Makes stop run once, whether called explicitly or from the destructor.
    std::mutex stopMutex;
    bool stopped = false;

    Impl(HttpServerLimits limits, HeadCheck headCheck, Handler handler, size_t handlerThreads)
        : shared(std::make_shared<ServerContext>(limits, std::move(headCheck), std::move(handler))),
          context(*shared),
          pool(handlerThreads) {
        context.pool = &pool;
    }

    void accept() {
        // A strand per accepted socket, so one session's handlers never run concurrently.
        acceptor.async_accept(asio::make_strand(io),
                              [this](beast::error_code ec, tcp::socket socket) {
                                  // Ends the loop once stop has closed the acceptor.
                                  if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                                      return;
                                  }
                                  if (ec) {
                                      // Out of descriptors (or a connection gone before it was
                                      // taken): wait a moment instead of spinning.
                                      acceptRetry.expires_after(ACCEPT_RETRY);
                                      acceptRetry.async_wait([this](beast::error_code waitError) {
                                          if (!waitError) {
                                              accept();
                                          }
                                      });
                                      return;
                                  }
                                  // The next accept is queued only after this socket is admitted
                                  // and its session started.
                                  admit(std::move(socket));
                                  accept();
                              });
    }

    // A socket whose peer is already gone gets no entry. IPv4-mapped IPv6 peers are counted under
    // their IPv4 text, so one client has one count whichever family the listener uses.
    void admit(tcp::socket socket) {
        beast::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            return;
        }
        auto address = peer.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        const std::string text = address.to_string();
        const uint64_t id = context.table.admit(text);
        // A refused socket is closed at once, without any answer.
        if (id == 0) {
            socket.close(ec);
            return;
        }
        // Disables Nagle's delay so short answers leave at once; a failure here is ignored.
        socket.set_option(tcp::no_delay(true), ec);
        if (tlsContext) {
            std::make_shared<TlsSession>(shared, id, text, std::move(socket), *tlsContext)->run();
        } else {
            std::make_shared<PlainSession>(shared, id, text, std::move(socket))->run();
        }
    }
};

HttpServer::HttpServer(HttpServerLimits limits, HeadCheck headCheck, Handler handler,
                       size_t handlerThreads)
    : m_impl(std::make_unique<Impl>(limits, std::move(headCheck), std::move(handler),
                                    handlerThreads)) {}

HttpServer::~HttpServer() { stop(); }

// Builds the TLS context in a local and installs it only when every step succeeds, so a failed
// call leaves the server as it was. The floor is TLS 1.2, and the cipher list names only ECDHE
// suites with GCM or ChaCha20-Poly1305. Asio throws on unreadable files, and that is reported
// through `error`. It must run before start, since admit reads tlsContext without a lock.
bool HttpServer::useTls(const std::string& certificateFile, const std::string& keyFile,
                        std::string& error) {
    try {
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        SSL_CTX* native = tls.native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(native,
                                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") !=
                1) {
            error = "the TLS versions or ciphers cannot be set";
            return false;
        }
        // The server's cipher order wins, and renegotiation is refused.
        SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
        tls.use_certificate_chain_file(certificateFile);
        tls.use_private_key_file(keyFile, asio::ssl::context::pem);
        // Refuses a key that does not match the loaded certificate.
        if (SSL_CTX_check_private_key(native) != 1) {
            error = "the key does not belong to the certificate";
            return false;
        }
        m_impl->tlsContext.emplace(std::move(tls));
        m_impl->context.tls = true;
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool HttpServer::tls() const { return m_impl->tlsContext.has_value(); }

// Not locked: sessions read these headers on I/O threads, so this is set before start.
void HttpServer::setCommonHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    m_impl->context.commonHeaders = std::move(headers);
}

// Returns the bound port, which is the system's choice when `port` is 0, or -1 with error text. On
// failure the acceptor is closed again so a later bind can try anew.
int HttpServer::bind(const std::string& address, int port, std::string& error) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        error = "not an IP address";
        return -1;
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    auto& acceptor = m_impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = ec.message();
        beast::error_code ignored;
        acceptor.close(ignored);
        return -1;
    }
    return acceptor.local_endpoint().port();
}

void HttpServer::start() {
    // Does nothing without a bound acceptor or when already started. The first accept is queued
    // before the threads run the io_context.
    if (!m_impl->acceptor.is_open() || !m_impl->threads.empty()) {
        return;
    }
    m_impl->accept();
    for (size_t i = 0; i < IO_THREADS; ++i) {
        m_impl->threads.emplace_back([this] { m_impl->io.run(); });
    }
}

void HttpServer::stop() {
    std::lock_guard<std::mutex> lock(m_impl->stopMutex);
    if (m_impl->stopped) {
        return;
    }
    m_impl->stopped = true;
    // Stopping and joining the I/O threads first means no session handler runs while the acceptor
    // and pool are torn down.
    m_impl->io.stop();
    for (auto& thread : m_impl->threads) {
        thread.join();
    }
    m_impl->threads.clear();
    beast::error_code ignored;
    m_impl->acceptor.close(ignored);
    // Handlers that run are finished; those not yet begun are dropped.
    m_impl->pool.stop();
    m_impl->pool.join();
}

// Counts every entry in the table, including connections admitted but not yet attached.
size_t HttpServer::connectionCount() const { return m_impl->context.table.size(); }
