#include "opcua/Client.h"

#include <algorithm>

#include "opcua/EndpointUrl.h"
#include "opcua/SecureChannel.h"
#include "opcua/Session.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Server_ServerCapabilities_OperationLimits_MaxNodesPerRead (OPC UA Part 5, 6.3.11).
const NodeId MAX_NODES_PER_READ_NODE(0, 11705u);

const EndpointDescription& noneEndpoint(const std::vector<EndpointDescription>& endpoints) {
    for (const auto& endpoint : endpoints) {
        if (endpoint.securityMode == MessageSecurityMode::None &&
            endpoint.securityPolicyUri == SECURITY_POLICY_NONE &&
            (endpoint.transportProfileUri.empty() ||
             endpoint.transportProfileUri == TRANSPORT_PROFILE_BINARY)) {
            return endpoint;
        }
    }
    throw StatusCodeError(status::BadSecurityPolicyRejected,
                          "the server offers no endpoint without message security");
}

}  // namespace

Client::Client(ClientConfig config) : m_config(std::move(config)) {
    ChannelSettings settings;
    settings.limits = m_config.limits;
    settings.requestTimeout = m_config.requestTimeout;
    settings.requestedLifetimeMs = m_config.channelLifetimeMs;
    m_channel = std::make_unique<SecureChannel>(settings);
    m_session = std::make_unique<Session>(*m_channel);
}

Client::~Client() { disconnect(); }

void Client::connect(const std::string& endpointUrl) {
    const std::lock_guard lock(m_mutex);
    intern_connect(endpointUrl, nullptr, nullptr);
}

void Client::connect(const std::string& endpointUrl, const std::string& userName,
                     const std::string& password) {
    const std::lock_guard lock(m_mutex);
    intern_connect(endpointUrl, &userName, &password);
}

void Client::intern_connect(const std::string& endpointUrl, const std::string* userName,
                            const std::string* password) {
    intern_disconnect();
    const EndpointUrl url = EndpointUrl::parse(endpointUrl);
    m_channel->open(url.host, url.port, endpointUrl);
    try {
        const EndpointDescription endpoint = noneEndpoint(m_session->getEndpoints(endpointUrl));
        Session::CreateParameters parameters;
        parameters.endpointUrl = endpointUrl;
        parameters.client.applicationUri = m_config.applicationUri;
        parameters.client.productUri = m_config.productUri;
        parameters.client.applicationName.text = m_config.applicationName;
        parameters.clientCertificate = m_config.certificate;
        parameters.sessionName = m_config.applicationName;
        parameters.requestedTimeoutMs = m_config.sessionTimeoutMs;
        m_session->create(parameters);
        if (userName) {
            m_session->activateUserName(endpoint, *userName, *password);
        } else {
            m_session->activateAnonymous(endpoint);
        }
        intern_readMaxNodesPerRead();
    } catch (...) {
        intern_disconnect();
        throw;
    }
}

void Client::disconnect() noexcept {
    const std::lock_guard lock(m_mutex);
    intern_disconnect();
}

void Client::intern_disconnect() noexcept {
    m_channel->stopRenewal();
    m_session->close();
    m_channel->close();
    m_maxNodesPerRead = 0;
}

bool Client::isConnected() const { return m_session->isCreated() && m_channel->isOpen(); }

void Client::stop() noexcept { m_channel->stopRenewal(); }

uint64_t Client::requestsSent() const { return m_channel->requestsSent(); }

uint64_t Client::channelRenewals() const { return m_channel->renewals(); }

uint32_t Client::channelLifetimeMs() const { return m_channel->revisedLifetimeMs(); }

void Client::intern_readMaxNodesPerRead() {
    const ReadResponse response =
        m_session->read(&MAX_NODES_PER_READ_NODE, 1, TimestampsToReturn::Neither);
    uint32_t limit = 0;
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
    return (limit != 0 && limit < failedCount) ? limit : std::max<std::size_t>(1, failedCount / 2);
}

std::vector<DataValue> Client::read(const std::vector<NodeId>& nodes,
                                    TimestampsToReturn timestamps) {
    const std::lock_guard lock(m_mutex);
    if (!isConnected()) throw DisconnectError(status::BadNotConnected, "read");
    std::vector<DataValue> values;
    const uint32_t limit = m_maxNodesPerRead.load();
    std::size_t chunk = limit != 0 ? limit : std::max<std::size_t>(nodes.size(), 1);
    std::size_t offset = 0;
    while (offset < nodes.size()) {
        const std::size_t count = std::min(chunk, nodes.size() - offset);
        if (values.capacity() == 0 && count < nodes.size()) values.reserve(nodes.size());
        ReadResponse response;
        try {
            response = m_session->read(nodes.data() + offset, count, timestamps);
        } catch (const StatusCodeError& error) {
            if ((error.code() & 0xFFFF0000u) != status::BadTooManyOperations || count == 1) throw;
            chunk = intern_lowerChunkSize(count);
            continue;
        }
        if (response.results.size() != count) {
            throw StatusCodeError(status::BadUnknownResponse,
                                  "Read returned " + std::to_string(response.results.size()) +
                                      " values for " + std::to_string(count) + " nodes");
        }
        if (count == nodes.size()) return std::move(response.results);  // the common case
        std::move(response.results.begin(), response.results.end(), std::back_inserter(values));
        offset += count;
    }
    return values;
}

DataValue Client::readValue(const NodeId& node, TimestampsToReturn timestamps) {
    DataValue value = std::move(read({node}, timestamps).front());
    if (value.status.isBad()) throw StatusCodeError(value.status.code, "read " + node.toString());
    return value;
}

}  // namespace opcua
