/*
 * Runs one client connection to an OPC UA server. connect opens a channel without security for
 * GetEndpoints and reopens it secured if needed, then reactivates a kept session or creates a new
 * one, reads MaxNodesPerRead and arms a keep-alive. Connect, read, disconnect and stop take
 * m_mutex around the intern_ helpers. disconnect() and stop() interrupt the channel before
 * locking, so a request in flight ends. Reads are split by a learned chunk size or the server
 * limit, and values too large for one response are bisected down to single nodes.
 */
#include "opcua/Client.h"

#include <algorithm>
#include <utility>

#include "opcua/EndpointUrl.h"
#include "opcua/SecureChannel.h"
#include "opcua/Session.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Server_ServerCapabilities_OperationLimits_MaxNodesPerRead (OPC UA Part 5, 6.3.11).
const NodeId MAX_NODES_PER_READ_NODE(0, 11705u);
// How long a client that is going away waits for a server to take a left-over session back.
constexpr std::chrono::milliseconds ORPHAN_CLOSE_TIMEOUT{2000};

// Compares only the upper 16 bits, severity and sub-code, so a code that also carries info bits in
// its low half still matches.
bool meansSessionGone(uint32_t code) {
    switch (code & 0xFFFF0000u) {
        case status::BadSessionIdInvalid:
        case status::BadSessionClosed:
        case status::BadSessionNotActivated:
            return true;
        default:
            return false;
    }
}

// Each of these means a request or answer outgrew a size limit rather than a node being bad, and
// the read paths split the request in answer.
bool meansTooLarge(uint32_t code) {
    const uint32_t base = code & 0xFFFF0000u;
    return base == status::BadResponseTooLarge || base == status::BadEncodingLimitsExceeded ||
           base == status::BadTcpMessageTooLarge;
}

}  // namespace

// The session is built on the channel, so the channel is made first. Neither is ever replaced, so
// each connect reuses both.
Client::Client(ClientConfig config) : m_config(std::move(config)) {
    ChannelSettings settings;
    settings.limits = m_config.limits;
    settings.requestTimeout = m_config.requestTimeout;
    settings.requestedLifetimeMs = m_config.channelLifetimeMs;
    m_channel = std::make_unique<SecureChannel>(settings);
    m_session = std::make_unique<Session>(*m_channel);
}

Client::~Client() {
    // stop() runs first: it sets m_stopped, which makes intern_disconnect close a session left
    // from a lost channel instead of leaving it on the server.
    stop();
    disconnect();
}

void Client::connect(const std::string& endpointUrl) {
    const std::lock_guard lock(m_mutex);
    intern_connect(endpointUrl, Identity{});
}

void Client::connect(const std::string& endpointUrl, const std::string& userName,
                     const std::string& password) {
    const std::lock_guard lock(m_mutex);
    intern_connect(endpointUrl, Identity{userName, password});
}

void Client::intern_activate(const EndpointDescription& endpoint, const Identity& identity) {
    if (identity.userName) {
        m_session->activateUserName(endpoint, *identity.userName, identity.password);
    } else {
        m_session->activateAnonymous(endpoint);
    }
}

EndpointDescription Client::intern_chooseEndpoint(const std::string& host, uint16_t port,
                                                  const std::string& endpointUrl,
                                                  std::chrono::milliseconds timeout) {
    EndpointDescription endpoint =
        selectEndpoint(m_session->getEndpoints(endpointUrl), m_config.security);
    // Without message security, the channel that answered GetEndpoints stays as the session's
    // channel.
    if (endpoint.securityMode == MessageSecurityMode::None) return endpoint;

    if (!m_config.checkServerCertificate) {
        throw StatusCodeError(status::BadCertificateUntrusted,
                              "no check of the server certificate is configured");
    }
    // Throwing here refuses the server before any secured channel is opened to it.
    m_config.checkServerCertificate(endpoint);
    ChannelSecurity security;
    security.policy = findSecurityPolicy(endpoint.securityPolicyUri);
    security.mode = endpoint.securityMode;
    security.certificate = m_config.certificate;
    security.privateKey = m_config.privateKey;
    security.serverCertificate = endpoint.serverCertificate;
    m_channel->open(host, port, endpointUrl, security, timeout);
    return endpoint;
}

void Client::intern_connect(const std::string& endpointUrl, const Identity& identity) {
    if (m_stopped) throw DisconnectError(status::BadShutdown, "the client was stopped");
    // Closes any previous connection first, which also bumps m_connection so a read started on it
    // is dropped.
    intern_disconnect();
    const EndpointUrl url = EndpointUrl::parse(endpointUrl);
    // A session kept from a lost channel belongs to the server it was made on.
    if (m_session->isCreated() && endpointUrl != m_endpointUrl) m_session->forget();
    m_endpointUrl = endpointUrl;
    // Servers answer GetEndpoints without message security.
    m_channel->open(url.host, url.port, endpointUrl, ChannelSecurity{});
    try {
        const EndpointDescription endpoint =
            intern_chooseEndpoint(url.host, url.port, endpointUrl, std::chrono::milliseconds(0));
        bool reactivated = false;
        // A session kept from a lost channel is activated first. Only a refusal on a still-open
        // channel drops it and falls through to creating a new one.
        if (m_session->isCreated()) {
            try {
                intern_activate(endpoint, identity);
                reactivated = true;
                ++m_sessionsReactivated;
            } catch (const StatusCodeError&) {
                if (!m_channel->isOpen()) throw;  // kept for the next attempt
                // Refused: the server no longer has it (restarted, timed out) or will not hand
                // it over.
                m_session->forget();
            }
        }
        if (!reactivated) {
            Session::CreateParameters parameters;
            parameters.endpointUrl = endpointUrl;
            parameters.client.applicationUri = m_config.applicationUri;
            parameters.client.productUri = m_config.productUri;
            parameters.client.applicationName.text = m_config.applicationName;
            parameters.clientCertificate = m_config.certificate;
            parameters.sessionName = m_config.applicationName;
            parameters.requestedTimeoutMs = m_config.sessionTimeoutMs;
            m_session->create(parameters);
            ++m_sessionsCreated;
            intern_activate(endpoint, identity);
        }
        m_identity = identity;
        // The chunk size learned from BadTooManyOperations holds only for one connection, so it
        // starts again from the server's limit.
        m_chunkSize = 0;
        // If this read fails, the whole connect fails: the catch below disconnects and rethrows.
        intern_readMaxNodesPerRead();
        const double timeoutMs = m_session->revisedTimeoutMs();
        m_sessionTimeoutMs = timeoutMs;
        // Keep-alive at half the granted timeout, e.g. 60000 ms gives 30000 ms. Below 2 ms, half
        // would truncate to 0, so none is set.
        if (timeoutMs >= 2) {
            m_channel->setIdleRequest(
                std::chrono::milliseconds(static_cast<int64_t>(timeoutMs / 2)),
                [this] { intern_keepAlive(); });
        }
        m_connected = true;
    } catch (...) {
        // Any failure, a refused certificate included, closes the channel before the error leaves.
        intern_disconnect();
        throw;
    }
}

void Client::disconnect() noexcept {
    // A request in flight on another thread ends at once instead of at its timeout.
    m_channel->interrupt();
    const std::lock_guard lock(m_mutex);
    // Reset only under the lock, after the interrupted request has released it, so the next
    // request is not cut short.
    m_channel->resetInterrupt();
    intern_disconnect();
}

void Client::intern_disconnect() noexcept {
    m_connected = false;
    // Invalidates a read started on this connection, since finishRead compares its saved counter.
    ++m_connection;
    m_channel->stopRenewal();
    m_channel->setIdleRequest(std::chrono::milliseconds(0), nullptr);
    // The server said the session is gone, so the next connect does not try to take it over.
    if (m_sessionGone.exchange(false)) m_session->forget();
    // Without a channel the session stays known: the next connect takes it over.
    if (m_channel->isOpen()) m_session->close();
    m_channel->close();
    m_maxNodesPerRead = 0;
    // Only after stop(): the client is going away, so a kept session gets one last attempt to be
    // closed.
    if (m_stopped && m_session->isCreated()) intern_closeOrphanedSession();
}

void Client::intern_closeOrphanedSession() noexcept {
    // Last chance before the client goes: take the session over on a new channel and close it.
    try {
        const EndpointUrl url = EndpointUrl::parse(m_endpointUrl);
        // Same path as connect but with a bounded timeout, so an unreachable server cannot hold a
        // stopped client for long.
        m_channel->open(url.host, url.port, m_endpointUrl, ChannelSecurity{}, ORPHAN_CLOSE_TIMEOUT);
        intern_activate(
            intern_chooseEndpoint(url.host, url.port, m_endpointUrl, ORPHAN_CLOSE_TIMEOUT),
            m_identity);
    } catch (const std::exception&) {
        // Unreachable or refused: the server drops it at its timeout.
    }
    // Runs whether or not the takeover worked; the session is forgotten either way, so it is never
    // retried.
    m_channel->stopRenewal();
    if (m_channel->isOpen()) m_session->close();
    m_session->forget();
    m_channel->close();
}

void Client::intern_lost(uint32_t code) noexcept {
    m_connected = false;
    // Only a code saying the session is gone marks it; after other losses it stays for
    // reactivation on the next connect.
    if (meansSessionGone(code)) m_sessionGone = true;
}

// Runs as the channel's idle request, and only a DisconnectError marks the connection lost.
void Client::intern_keepAlive() noexcept {
    try {
        m_session->keepAlive();
        ++m_keepAlives;
    } catch (const DisconnectError& error) {
        intern_lost(error.code());
    } catch (const std::exception&) {
        // The next read tells.
    }
}

bool Client::isConnected() const {
    // All three must hold, because the flag alone does not notice a channel that broke or a
    // session the server dropped.
    return m_connected.load() && !m_sessionGone.load() && m_channel->isOpen();
}

void Client::stop() noexcept {
    // Set before taking the lock, so a connect waiting on the lock fails with BadShutdown once it
    // gets in.
    m_stopped = true;
    m_channel->interrupt();
    const std::lock_guard lock(m_mutex);
    m_channel->stopRenewal();
    m_channel->resetInterrupt();
}

uint64_t Client::requestsSent() const { return m_channel->requestsSent(); }

uint64_t Client::channelRenewals() const { return m_channel->renewals(); }

uint32_t Client::channelLifetimeMs() const { return m_channel->revisedLifetimeMs(); }

double Client::sessionTimeoutMs() const { return m_sessionTimeoutMs.load(); }

void Client::intern_readMaxNodesPerRead() {
    const ReadResponse response =
        m_session->read(&MAX_NODES_PER_READ_NODE, 1, TimestampsToReturn::Neither);
    uint32_t limit = 0;
    // Any other answer, a bad status or a value that is not a UInt32, counts as no limit (0).
    if (response.results.size() == 1 && !response.results[0].status.isBad()) {
        const Variant& value = response.results[0].value;
        if (const auto* number = value.get<uint32_t>()) limit = *number;
    }
    m_maxNodesPerRead = limit;
}

std::size_t Client::intern_lowerChunkSize(std::size_t failedCount) {
    // The server may have lowered its limit since it was read; otherwise halve and try again.
    try {
        intern_readMaxNodesPerRead();
    } catch (const DisconnectError&) {
        throw;
    } catch (const StatusCodeError&) {
        m_maxNodesPerRead = 0;
    }
    const std::size_t limit = m_maxNodesPerRead.load();
    // E.g. 1000 nodes failed: a new limit of 400 gives 400, while no limit or a limit of 1000 or
    // more gives 500, and the result is never below 1.
    return (limit != 0 && limit < failedCount) ? limit : std::max<std::size_t>(1, failedCount / 2);
}

void Client::intern_readRange(const ReadList& nodes, std::size_t first, std::size_t count,
                              TimestampsToReturn timestamps, std::vector<DataValue>& values) {
    ReadResponse response;
    try {
        response = m_session->read(nodes, first, count, timestamps);
    } catch (const DisconnectError&) {
        throw;
    } catch (const StatusCodeError& error) {
        if (!meansTooLarge(error.code())) throw;
        // Some value does not fit: halve until it stands alone and give it the status.
        if (count == 1) {
            DataValue tooLarge;
            // The server's word for a response over the size this side takes.
            const bool transportLimit =
                (error.code() & 0xFFFF0000u) == status::BadTcpMessageTooLarge;
            // The other too-large codes are kept as they are.
            tooLarge.status =
                StatusCode{transportLimit ? status::BadResponseTooLarge : error.code()};
            values.push_back(std::move(tooLarge));
            return;
        }
        // The halves run in order and append in order, so values keeps node order; e.g. 5 nodes go
        // as 2 and 3, down to single nodes only where a half still fails.
        const std::size_t half = count / 2;
        intern_readRange(nodes, first, half, timestamps, values);
        intern_readRange(nodes, first + half, count - half, timestamps, values);
        return;
    }
    // A result count that differs from the number of nodes sent would shift every later value, so
    // it is refused.
    if (response.results.size() != count) {
        throw StatusCodeError(status::BadUnknownResponse,
                              "Read returned " + std::to_string(response.results.size()) +
                                  " values for " + std::to_string(count) + " nodes");
    }
    if (values.empty()) {
        values = std::move(response.results);  // the common case: one request for all
    } else {
        std::move(response.results.begin(), response.results.end(), std::back_inserter(values));
    }
}

std::vector<DataValue> Client::read(const ReadList& nodes, TimestampsToReturn timestamps) {
    const std::lock_guard lock(m_mutex);
    if (!isConnected()) throw DisconnectError(status::BadNotConnected, "read");
    try {
        return intern_readAll(nodes, timestamps);
    } catch (const DisconnectError& error) {
        intern_lost(error.code());
        throw;
    }
}

std::vector<DataValue> Client::intern_readAll(const ReadList& nodes,
                                              TimestampsToReturn timestamps) {
    std::vector<DataValue> values;
    std::size_t offset = 0;
    while (offset < nodes.size()) {
        const std::size_t limit = m_maxNodesPerRead.load();
        // Nodes per request: the learned chunk size, else the server's MaxNodesPerRead, else all
        // at once; e.g. 2500 nodes with a limit of 1000 go as 1000, 1000 and 500.
        const std::size_t chunk =
            m_chunkSize != 0 ? m_chunkSize : (limit != 0 ? limit : nodes.size());
        const std::size_t count = std::min(chunk, nodes.size() - offset);
        // Reserved once, and only when several requests will fill values.
        if (values.capacity() == 0 && count < nodes.size()) values.reserve(nodes.size());
        const std::size_t before = values.size();
        try {
            intern_readRange(nodes, offset, count, timestamps, values);
        } catch (const DisconnectError&) {
            throw;
        } catch (const StatusCodeError& error) {
            // A single node that counts as too many cannot be split further, so the error goes to
            // the caller.
            if ((error.code() & 0xFFFF0000u) != status::BadTooManyOperations || count == 1) {
                throw;
            }
            // Drops whatever part of this range arrived through bisection, then retries the same
            // offset with the smaller chunk.
            values.erase(values.begin() + static_cast<std::ptrdiff_t>(before), values.end());
            m_chunkSize = intern_lowerChunkSize(count);
            continue;
        }
        offset += count;
    }
    return values;
}

bool Client::startRead(const ReadList& nodes, TimestampsToReturn timestamps) {
    const std::lock_guard lock(m_mutex);
    // A started read from an earlier connection is stale and may be replaced.
    if (m_started.nodes != nullptr && m_started.connection == m_connection) {
        throw StatusCodeError(status::BadInvalidState, "a read is already started");
    }
    if (!isConnected()) throw DisconnectError(status::BadNotConnected, "read");
    const std::size_t limit = m_maxNodesPerRead.load();
    // Empty lists and lists that need several requests are left to read(), which handles both.
    if (nodes.size() == 0 || (m_chunkSize != 0 && m_chunkSize < nodes.size()) ||
        (limit != 0 && limit < nodes.size())) {
        return false;  // more than one request: read() does it
    }
    try {
        m_session->startRead(nodes, 0, nodes.size(), timestamps);
    } catch (const DisconnectError& error) {
        intern_lost(error.code());
        throw;
    }
    // Recorded only after the request went out, so a failed send leaves no started read.
    m_started = StartedRead{&nodes, timestamps, m_connection};
    return true;
}

std::vector<DataValue> Client::finishRead() {
    const std::lock_guard lock(m_mutex);
    // Taken out first, so every outcome below, success or error, ends the started read.
    const StartedRead started = std::exchange(m_started, StartedRead{});
    if (started.nodes == nullptr) {
        throw StatusCodeError(status::BadInvalidState, "no read is started");
    }
    // A disconnect or a new connection since the start took the request with it.
    if (started.connection != m_connection || !isConnected()) {
        throw DisconnectError(status::BadNotConnected, "read");
    }
    try {
        ReadResponse response;
        try {
            response = m_session->finishRead();
        } catch (const DisconnectError&) {
            throw;
        } catch (const StatusCodeError& error) {
            const uint32_t base = error.code() & 0xFFFF0000u;
            // The fallback sends new requests for every node under the chunk rules of read() and
            // returns their values.
            if (!meansTooLarge(error.code()) && base != status::BadTooManyOperations) throw;
            // What one request cannot carry, read() splits.
            return intern_readAll(*started.nodes, started.timestamps);
        }
        if (response.results.size() != started.nodes->size()) {
            throw StatusCodeError(status::BadUnknownResponse,
                                  "Read returned " + std::to_string(response.results.size()) +
                                      " values for " + std::to_string(started.nodes->size()) +
                                      " nodes");
        }
        return std::move(response.results);
    } catch (const DisconnectError& error) {
        intern_lost(error.code());
        throw;
    }
}

std::vector<DataValue> Client::read(const std::vector<NodeId>& nodes,
                                    TimestampsToReturn timestamps) {
    return read(ReadList(nodes), timestamps);
}

DataValue Client::readValue(const NodeId& node, TimestampsToReturn timestamps) {
    // read() checks that one value came back for the one node, so front() has an element.
    DataValue value = std::move(read(std::vector<NodeId>{node}, timestamps).front());
    if (value.status.isBad()) throw StatusCodeError(value.status.code, "read " + node.toString());
    return value;
}

}  // namespace opcua
