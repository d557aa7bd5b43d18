#include "acquisition/OPCUASource.h"

#include <json/json.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>
#include <sstream>

#include "acquisition/DataSamplingThread.h"
#include "acquisition/OpcNodeList.h"
#include "acquisition/OpcSecurityChoice.h"
#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/SecretMask.h"
#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "model/RegistryCell.h"
#include "model/VantrelMetaInformation.h"
#include "opcua/Certificate.h"
#include "opcua/CertificateStore.h"
#include "opcua/Client.h"
#include "opcua/ReadMessages.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

using namespace diagnosis;

namespace {

OPCUAEnvironment environmentOf(const DataSamplingThread& thread) {
    OPCUAEnvironment environment;
    environment.services = thread.services();
    return environment;
}

// The ApplicationUri the client sends, also the URI in its certificate.
constexpr const char* APPLICATION_URI = "urn:unconfigured:application";

// The service's certificate store, made at the first use: one application instance certificate
// for every source and every start, so a server's administrator trusts it once.
opcua::CertificateStore& serviceCertificateStore() {
    static opcua::CertificateStore store(FileAndDirectoryNameFactory::baseDirectoryForPki(),
                                         APPLICATION_URI);
    return store;
}

}  // namespace

OPCUASource::OPCUASource(DataSamplingThread* samplingThread)
    : OPCUASource(samplingThread, samplingThread->getIndex(),
                  samplingThread->services().registry->getPointerToSourceDataDescription(
                      samplingThread->getIndex()),
                  environmentOf(*samplingThread)) {}

OPCUASource::OPCUASource(int sourceIndex, RegistryCell<GenericDataDescription>* description,
                         OPCUAEnvironment environment)
    : OPCUASource(nullptr, sourceIndex, description, std::move(environment)) {}

OPCUASource::OPCUASource(DataSamplingThread* owner, int sourceIndex,
                         RegistryCell<GenericDataDescription>* description,
                         OPCUAEnvironment environment)
    : DataSource(owner),
      m_sourceIndex(sourceIndex),
      m_diagnosis(environment.services.diagnosisOrProcess()),
      m_registry(environment.services.registryOrProcess()),
      m_clock([clock = environment.services.steadyNow] {
          return Services{nullptr, nullptr, nullptr, clock}.nowMillis();
      }),
      m_requestTimeout(environment.requestTimeout),
      m_certificates(environment.certificates),
      m_ptrToPtrDataDescription(description) {
    serviceLogger()->info("OPCUASource::OPCUASource started");
    m_source = m_registry->getSource(m_sourceIndex);
    m_OpcAdress = m_registry->getSourceAddress(m_sourceIndex);
    m_displayAddress = secretmask::maskAddressPassword(m_OpcAdress);
    setState(STATE_CONNECTION_UNINITIALIZED);
    getSourceEntryInfo(m_registry->getsourceNodes(m_sourceIndex));
    inflateOpcNodes();
    serviceLogger()->info("OPCUASource has been created");
}

OPCUASource::~OPCUASource() {
    if (m_client) {
        m_client->stop();
        m_client->disconnect();
    }
}

int64_t OPCUASource::nowMillis() const { return m_clock(); }

uint64_t OPCUASource::requestsSent() const { return m_client ? m_client->requestsSent() : 0; }

void OPCUASource::raise(int code, const std::string& text, int severity) {
    m_diagnosis->notifyNewSelfDiagnosisMessage(code, m_sourceIndex, text,
                                               static_cast<RuntimeTests::criticalInfo>(severity),
                                               false, RuntimeTests::DEFAULT_HOLD_TIME_MILLIS);
}

void OPCUASource::getSourceEntryInfo(const std::string& text) {
    OpcNodeList list = OpcNodeList::parse(text);
    if (list.notJson.empty()) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_NODE_LIST_NOT_JSON, m_sourceIndex);
    } else {
        std::cerr << "Failed to parse JSON: " << list.notJson << std::endl;
        raise(OPC_NODE_LIST_NOT_JSON,
              "Error during OPCUASource:: deserialising from string to JSON for source index " +
                  std::to_string(m_sourceIndex) + ". Error : " + list.notJson,
              RuntimeTests::CRITICAL);
    }
    m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_NODE_LIST_INVALID, m_sourceIndex);
    if (!list.invalid.empty()) {
        raise(OPC_NODE_LIST_INVALID,
              "Error during OPCUASource::getSourceEntryInfo for source index " +
                  std::to_string(m_sourceIndex) +
                  ". Check the nodes format in the json. Error : " + list.invalid,
              RuntimeTests::CRITICAL);
    }
    m_SourceEntryVec = std::move(list.entries);
}

void OPCUASource::inflateOpcNodes() {
    serviceLogger()->info("Start inflating OpcNodes");
    std::vector<opcua::NodeId> nodes;
    std::string unreadable;
    for (std::size_t i = 0; i < m_SourceEntryVec.size(); ++i) {
        const SourceEntryInfo& entry = m_SourceEntryVec[i];
        const ChannelDescription channel = channelDescriptionOf(
            entry, OpcNodeList::channelAddressOf(entry.Path), 0, static_cast<int>(i));
        if (GenericDataDescription* description = m_ptrToPtrDataDescription->get()) {
            description->pushChannel(channel);
        }

        const std::optional<opcua::NodeId> node = OpcNodeList::nodeOfPath(entry.Path);
        if (node) {
            m_readIndex.push_back(static_cast<int>(nodes.size()));
            nodes.push_back(*node);
        } else {
            m_readIndex.push_back(-1);
            unreadable += (unreadable.empty() ? "" : ", ") + ("'" + entry.Path + "'");
        }
    }
    m_affected.assign(m_SourceEntryVec.size(), false);
    m_readList = std::make_unique<opcua::ReadList>(nodes);
    if (!unreadable.empty()) {
        const std::string error = "Error during OPCUASource::getSourceEntryInfo for source index " +
                                  std::to_string(m_sourceIndex) +
                                  ". Check the nodes format in the json. Error : node path " +
                                  unreadable + " is not a valid node id";
        raise(OPC_NODE_LIST_INVALID, error, RuntimeTests::CRITICAL);
        serviceLogger()->error(error);
    }
}

void OPCUASource::parseUrl(const std::string& url) {
    m_username = std::string();
    m_password = std::string();
    m_addressPort.clear();
    const auto credentials = secretmask::splitAddressCredentials(url);
    if (!credentials) {
        m_addressPort = url;
    } else if (credentials->scheme.empty()) {
        // Credentials need the "opc.tcp://" in front of them.
        raise(OPC_URL_PARSE_FAILED, text::OPC_URL_PARSE_FAILED, RuntimeTests::CRITICAL);
        serviceLogger()->error("Not able to parse the url.Exception is :");
    } else {
        m_username = credentials->user;
        m_password = credentials->password.value_or("");
        m_addressPort = credentials->scheme + credentials->host;
        m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_URL_PARSE_FAILED, m_sourceIndex);
    }
    serviceLogger()->info("Parsed OPC URL as user '{}', rawURL '{}'", *m_username, m_addressPort);
}

void OPCUASource::HWInit() {
    parseUrl(m_OpcAdress);
    opcua::ClientConfig config;
    config.applicationUri = APPLICATION_URI;
    try {
        opcua::CertificateStore& store =
            m_certificates != nullptr ? *m_certificates : serviceCertificateStore();
        const opcua::OwnCertificate own = store.ownCertificate();
        if (own.origin == opcua::OwnCertificate::Origin::Created) {
            serviceLogger()->info(
                "OPCUASource {} : created the application instance certificate {} in {}",
                m_sourceIndex, own.thumbprint, store.root());
        } else if (own.origin == opcua::OwnCertificate::Origin::Replaced) {
            serviceLogger()->warn(
                "OPCUASource {} : the application instance certificate was replaced ({}); "
                "servers must trust the new one, {}",
                m_sourceIndex, own.replacedBecause, own.thumbprint);
        }
        config.certificate = own.certificate;
        config.privateKey = own.privateKey;
        config.checkServerCertificate = [this, &store](const opcua::EndpointDescription& endpoint) {
            checkServerCertificate(store, endpoint);
        };
    } catch (const std::exception& error) {
        // Without the lasting certificate an unsecured connection still works with one made
        // for this start.
        serviceLogger()->error(
            "OPCUASource {} : the application instance certificate cannot be read or made: {}; "
            "a temporary one is used",
            m_sourceIndex, error.what());
        opcua::CertificateOptions options;
        options.subject = {"C=DE", "O=open62541pp", "CN=open62541ppClient@localhost"};
        options.subjectAltNames = {"DNS:127.0.0.1", std::string("URI:") + APPLICATION_URI};
        options.keySizeBits = 2048;
        options.format = opcua::CertificateOptions::Format::DER;
        const opcua::CertificateAndKey certificate = opcua::createCertificate(options);
        config.certificate = certificate.certificate;
        config.privateKey = certificate.privateKey;
    }
    config.security = securityRequirement();
    config.requestTimeout = m_requestTimeout;
    m_client = std::make_unique<opcua::Client>(config);
    if (GenericDataDescription* description = m_ptrToPtrDataDescription->get()) {
        description->triggerChannel(-1);
    }
}

opcua::EndpointRequirement OPCUASource::securityRequirement() {
    const VantrelMetaInformation::SourceSecurity settings =
        m_registry->getSourceSecurity(m_sourceIndex);
    const OpcSecurityChoice choice =
        OpcSecurityChoice::fromSettings(settings.mode, settings.policy);
    m_securityError = choice.error;
    if (m_securityError.empty()) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_SECURITY_SETTINGS_INVALID,
                                                       m_sourceIndex);
    } else {
        raise(OPC_SECURITY_SETTINGS_INVALID, text::OPC_SECURITY_SETTINGS_INVALID,
              RuntimeTests::CRITICAL);
        serviceLogger()->error("OPCUASource {} : {}; the source does not connect", m_sourceIndex,
                               m_securityError);
    }
    return choice.requirement;
}

void OPCUASource::checkServerCertificate(opcua::CertificateStore& store,
                                         const opcua::EndpointDescription& endpoint) {
    const std::string pin = m_registry->getSourceSecurity(m_sourceIndex).fingerprint;
    const opcua::ServerCertificateCheck check = store.validateServerCertificate(
        endpoint.serverCertificate, endpoint.server.applicationUri, pin);
    if (check.accepted) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_SERVER_CERTIFICATE_REFUSED,
                                                       m_sourceIndex);
        return;
    }
    raise(OPC_SERVER_CERTIFICATE_REFUSED, text::OPC_SERVER_CERTIFICATE_REFUSED,
          RuntimeTests::CRITICAL);
    serviceLogger()->error(
        "OPCUASource {} : the certificate of the server {} (thumbprint {}) is refused: {}. {}",
        m_sourceIndex, m_displayAddress, check.thumbprint, check.text,
        OpcSecurityChoice::remedyFor(check, store.root()));
    throw opcua::StatusCodeError(opcua::status::BadCertificateUntrusted,
                                 "the server's certificate is refused: " + check.text);
}

void OPCUASource::initialize() {
    serviceLogger()->info("Getting call for initialization of OPCUASource - ignoring it");
}

int OPCUASource::getModulesCount() {
    serviceLogger()->critical("Should not reach this point");
    return 1;
}

int OPCUASource::read(DataSample& sample, int, GenericRingBuffer*,
                      RegistryCell<GenericDataDescription>*) {
    sample.setDataSampleReadCount(incrementReadCount());
    m_placeholder = false;
    if (m_deferredReads) return readDeferred(sample);
    switch (m_stateOfInitialization.load()) {
        case STATE_CONNECTION_UNINITIALIZED:
            connectToServer();
            fillPlaceholder(sample);
            break;
        case STATE_CONNECTION_WAS_NOT_OK_WAIT:
            waitForRetry();
            fillPlaceholder(sample);
            break;
        default: {
            std::vector<opcua::DataValue> values;
            if (prepareRead() && fetchValues(values, Fetch::Read)) {
                takeValues(values, sample);
            } else {
                fillPlaceholder(sample);
            }
            break;
        }
    }
    return READ_RESULT_NEW_DATA;
}

int OPCUASource::readDeferred(DataSample& sample) {
    // First the previous cycle's sample: what its read brought, or the placeholder.
    int result = READ_RESULT_PREVIOUS_CYCLE;
    switch (m_previousCycle) {
        case Cycle::None:
            result = READ_RESULT_NO_NEW_DATA;
            break;
        case Cycle::Started: {
            std::vector<opcua::DataValue> values;
            if (fetchValues(values, Fetch::Finish)) {
                takeValues(values, sample);
            } else {
                fillPlaceholder(sample);
            }
            break;
        }
        case Cycle::Values:
            takeValues(m_previousValues, sample);
            break;
        case Cycle::Placeholder:
            fillPlaceholder(sample);
            break;
    }
    // Then this cycle's work: its read goes out now, its answer is taken at the next cycle.
    m_previousCycle = Cycle::Placeholder;
    switch (m_stateOfInitialization.load()) {
        case STATE_CONNECTION_UNINITIALIZED:
            connectToServer();
            break;
        case STATE_CONNECTION_WAS_NOT_OK_WAIT:
            waitForRetry();
            break;
        default:
            if (!prepareRead()) break;
            if (fetchValues(m_previousValues, Fetch::Start)) {
                m_previousCycle = Cycle::Started;
            } else if (m_stateOfInitialization.load() == STATE_CONNECTION_UP) {
                // More nodes than one request takes: read now, hand over at the next cycle.
                if (fetchValues(m_previousValues, Fetch::Read)) m_previousCycle = Cycle::Values;
            }
            break;
    }
    return result;
}

void OPCUASource::setDeferredReads(bool deferred) {
    m_deferredReads = deferred;
    m_previousCycle = Cycle::None;
}

void OPCUASource::waitForRetry() {
    if (nowMillis() - m_lastConnectionTryMS > RETRY_WAIT_MILLIS) {
        setState(STATE_CONNECTION_UNINITIALIZED);
    }
}

void OPCUASource::connectToServer() {
    m_lastConnectionTryMS = nowMillis();
    try {
        if (!m_client) throw std::runtime_error("the source was not initialised");
        if (!m_securityError.empty()) throw std::runtime_error(m_securityError);
        if (m_username && !m_username->empty()) {
            m_client->connect(m_addressPort, *m_username, m_password.value_or(""));
        } else {
            m_client->connect(m_addressPort);
        }
        setState(STATE_CONNECTION_UP);
        setConnectionError("");
        m_failedAttempts = 0;
        m_loggedFailure.clear();
        m_unloggedFailures = 0;
        m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_CONNECT_FAILED, m_sourceIndex);
        serviceLogger()->info("OPCUASource {} connected to {}", m_sourceIndex, m_addressPort);
    } catch (const std::exception& error) {
        const std::string reason = error.what();
        ++m_failedAttempts;
        setConnectionError(reason);
        raise(OPC_CONNECT_FAILED,
              std::string(text::OPC_CONNECT_FAILED) + " Source " +
                  secretmask::maskAddressPassword(m_source) + " at " + m_displayAddress + ": " +
                  reason,
              RuntimeTests::CRITICAL);
        reportConnectFailure(reason);
        if (m_client) m_client->disconnect();
        setState(STATE_CONNECTION_WAS_NOT_OK_WAIT);
    }
}

void OPCUASource::reportConnectFailure(const std::string& reason) {
    const int64_t now = nowMillis();
    const bool same = !m_loggedFailure.empty() && reason == m_loggedFailure;
    if (same && now - m_loggedFailureMS < REPEATED_FAILURE_LOG_MILLIS) {
        ++m_unloggedFailures;
        return;
    }
    const std::string repeated =
        same ? fmt::format(" ({} more attempts failed the same way since the last report)",
                           m_unloggedFailures)
             : std::string();
    serviceLogger()->error("Could not connect to OPC Server of source '{}' (index {}) at {}: {}{}",
                           secretmask::maskAddressPassword(m_source), m_sourceIndex,
                           m_displayAddress, reason, repeated);
    serviceLogger()->info("Changing to state STATE_CONNECTION_WAS_NOT_OK_WAIT");
    serviceLogger()->info("OPC could not connect. Retry to connect in 3 seconds\n");
    m_loggedFailure = reason;
    m_loggedFailureMS = now;
    m_unloggedFailures = 0;
}

void OPCUASource::fillPlaceholder(DataSample& sample) {
    sample.fill(NOT_CONNECTED_VALUE);
    m_placeholder = true;
}

void OPCUASource::setState(int state) {
    m_stateOfInitialization = state;
    m_registry->counters(m_sourceIndex)
        .peerDisconnected.store(state != STATE_CONNECTION_UP, std::memory_order_relaxed);
}

void OPCUASource::setConnectionError(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_connectionErrorMutex);
    m_connectionError = reason;
}

void OPCUASource::disconnectAndWait(const char* reason) {
    m_client->disconnect();
    setState(STATE_CONNECTION_WAS_NOT_OK_WAIT);
    // The 3 s count from now, not from the last connection attempt.
    m_lastConnectionTryMS = nowMillis();
    serviceLogger()->info(reason);
}

void OPCUASource::noteChannel(std::size_t index, bool affected, const std::string& why) {
    if (m_affected[index] == affected) return;
    m_affected[index] = affected;
    if (affected) {
        serviceLogger()->info("Unknown incoming datatype for idx {}", index);
        serviceLogger()->info("OPC channel '{}' ({}) is not stored: {}",
                              m_SourceEntryVec[index].Key, m_SourceEntryVec[index].Path, why);
    } else {
        serviceLogger()->info("OPC channel '{}' ({}) is read again", m_SourceEntryVec[index].Key,
                              m_SourceEntryVec[index].Path);
    }
}

bool OPCUASource::prepareRead() {
    // Every good cycle clears what the connection attempts raised, once their hold time is over.
    m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_CONNECT_FAILED, m_sourceIndex);
    m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_SERVER_CERTIFICATE_REFUSED, m_sourceIndex);
    if (!m_SourceEntryVec.empty()) return true;
    raise(OPC_NO_NODES_TO_READ, text::OPC_NO_NODES_TO_READ, RuntimeTests::CRITICAL);
    setConnectionError("the source has no node to read");
    disconnectAndWait(
        "OPC seems connected but we could not read one variable. We disconnected. Retry to "
        "connect in 3 seconds\n");
    return false;
}

bool OPCUASource::fetchValues(std::vector<opcua::DataValue>& values, Fetch fetch) {
    SourceCounters& counters = m_registry->counters(m_sourceIndex);
    try {
        switch (fetch) {
            case Fetch::Read:
                SourceCounters::add(counters.opcReadRequests);
                values = m_client->read(*m_readList);
                break;
            case Fetch::Start:
                if (!m_client->startRead(*m_readList)) return false;
                SourceCounters::add(counters.opcReadRequests);
                return true;
            case Fetch::Finish:
                values = m_client->finishRead();
                break;
        }
    } catch (const opcua::DisconnectError& error) {
        SourceCounters::add(counters.opcReadErrors);
        serviceLogger()->info("OPC read of source {} failed: {}", m_sourceIndex, error.what());
        if (error.code() == opcua::status::BadSecurityChecksFailed) {
            serviceLogger()->error(
                "OPCUASource {} : an answer of the server {} failed the security check ({}); the "
                "secure channel is closed and nothing of the answer is used",
                m_sourceIndex, m_displayAddress, error.what());
        }
        setConnectionError(std::string("the connection was lost: ") + error.what());
        disconnectAndWait("OPC is disconnected. Retry to connect in 3 seconds\n");
        return false;
    } catch (const std::exception& error) {
        SourceCounters::add(counters.opcReadErrors);
        serviceLogger()->info("OPC read of source {} failed: {}", m_sourceIndex, error.what());
        setConnectionError(std::string("reading failed: ") + error.what());
        disconnectAndWait("OPC generic error. Retry to connect in 3 seconds\n");
        return false;
    }
    m_diagnosis->clearSelfDiagnosisMessageByNumber(OPC_NO_NODES_TO_READ, m_sourceIndex);
    return true;
}

void OPCUASource::takeValues(const std::vector<opcua::DataValue>& values, DataSample& sample) {
    std::map<std::string, int> affected;
    const int channels = sample.size();
    for (std::size_t i = 0; i < m_SourceEntryVec.size(); ++i) {
        const int index = m_readIndex[i];
        std::string why;
        if (static_cast<int>(i) >= channels) {
            break;  // a sample made before the description had all channels
        }
        if (index < 0) {
            why = "the path is not a valid node id";
        } else {
            const opcua::DataValue& value = values[static_cast<std::size_t>(index)];
            const opcua::Variant& variant = value.value;
            if (value.status.isBad()) {
                why = std::string("the server answered ") + opcua::status::name(value.status.code);
            } else if (const auto* text = variant.get<std::string>()) {
                sample.setValue(static_cast<int>(i), std::string_view(*text));
            } else if (const auto number = variant.toDouble()) {
                sample.setValue(static_cast<int>(i), *number);
            } else {
                why = std::string("values of type ") + opcua::builtinTypeName(variant.type()) +
                      (variant.isArray() ? " (array)" : "") + " are not supported";
            }
        }
        noteChannel(i, !why.empty(), why);
        if (!why.empty()) affected[m_SourceEntryVec[i].Key] = 1;
    }
    m_diagnosis->notifyMultipleIssues(OPC_UNSUPPORTED_DATA_TYPE, m_sourceIndex,
                                      text::OPC_UNSUPPORTED_DATA_TYPE, affected,
                                      RuntimeTests::WARNING);
}

void OPCUASource::shutdown() {
    if (m_client) {
        m_client->stop();
        m_client->disconnect();
    }
    setState(STATE_CONNECTION_UNINITIALIZED);
}

std::string OPCUASource::status() {
    boost::property_tree::ptree tree;
    tree.put("Source name", "OPC Source");
    tree.put("Sample Number(1-10000)", getReadCount());
    tree.put("OPC Address", m_displayAddress);
    for (std::size_t i = 0; i < m_SourceEntryVec.size(); ++i) {
        tree.put(boost::property_tree::ptree::path_type("Entry[" + std::to_string(i) + "]", '\0'),
                 m_SourceEntryVec[i].Path);
    }
    // Beyond the members every source kind shows: whether the server is connected now.
    std::string error;
    {
        std::lock_guard<std::mutex> lock(m_connectionErrorMutex);
        error = m_connectionError;
    }
    const bool up = m_stateOfInitialization.load() == STATE_CONNECTION_UP;
    tree.put("Connection", up ? "connected" : error.empty() ? "connecting" : "not connected");
    tree.put("Connection error", up ? std::string() : error);
    tree.put("Failed connection attempts", m_failedAttempts.load());
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}
