#include "output/AsyncMQTTWriter.h"

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <limits>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ProductVersion.h"
#include "frame/SecretMask.h"
#include "frame/ShutdownEngine.h"
#include "frame/SignalForwarder.h"
#include "frame/Utf8Text.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "output/JsonText.h"
#include "output/MqttClientTrace.h"
#include "output/MqttConnectFailure.h"
#include "output/MqttSinkClock.h"
#include "output/MqttStateMessage.h"
#include "output/MqttTopic.h"
#include "output/StoreFolderName.h"
#include "output/qarvMultithreadedMQTTHelper.h"
#include "settings/SettingsHelper.h"

using namespace diagnosis;

namespace {

constexpr size_t MAX_MESSAGE_BYTES = 0x40000;
constexpr int QOS = 1;
constexpr auto DESCRIPTION_WAIT = std::chrono::seconds(3);
constexpr auto ALL_CHANNEL_WAIT = std::chrono::seconds(2);
// At the stop: the "offline" state, and then the disconnect.
constexpr auto STOPPED_STATE_WAIT = std::chrono::seconds(2);
constexpr int DISCONNECT_TIMEOUT_MILLIS = 4000;
constexpr auto DISCONNECT_WAIT = std::chrono::seconds(5);
constexpr auto IDLE_WAIT = std::chrono::milliseconds(100);
// After a publish that failed, the next attempt waits this long (or for a new connection).
constexpr auto RETRY_WAIT = std::chrono::milliseconds(500);
// At an orderly stop, held packets are published for at most this long; the rest stays stored.
constexpr auto STOP_PUBLISH_TIME = std::chrono::seconds(5);
// A message not acknowledged after this many waits is sent again.
constexpr int MAX_WAITS = 3;
// Messages of a packet published and not yet acknowledged, at most. The client library's own
// buffer holds more than these (it drops its oldest message beyond its bound), so nothing it
// holds is dropped.
constexpr size_t MAX_IN_FLIGHT = 256;
constexpr int LIBRARY_BUFFERED_MESSAGES = static_cast<int>(MAX_IN_FLIGHT) + 8;
// And at most this many bytes of them (a window ends after the message that passes it).
constexpr size_t MAX_IN_FLIGHT_BYTES = size_t{8} << 20;
constexpr int64_t MAX_TIME_DIFFERENCE_MICROS = 10000000;
// A packet's time: five seconds of samples.
constexpr int64_t PARTIAL_PACKET_IDLE_MILLIS = 5000;
// Without a connection, an attempt starts this long after the last one, so a broker that is back
// is reached within about a second.
constexpr int64_t CONNECT_RETRY_MILLIS = 500;
// A connection that keeps failing is logged at most this often.
constexpr int64_t CONNECT_ERROR_LOG_MILLIS = 60000;
// How often a store whose last write failed is probed while the broker takes every packet.
constexpr int64_t WRITE_PROBE_MILLIS = 30000;

std::shared_ptr<spdlog::logger> log() { return LoggerUtils::getInstance()->logger(); }

}  // namespace

AsyncMQTTWriter::AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor)
    : AsyncMQTTWriter(processingThreadIndex, dataDescriptor,
                      MqttWriterSettings::read(*SettingsHelper::getInstance()), {}) {}

AsyncMQTTWriter::AsyncMQTTWriter(int processingThreadIndex, GenericDataDescription* dataDescriptor,
                                 MqttWriterSettings settings, MqttWriterEnvironment environment)
    : m_processingThreadIndex(processingThreadIndex),
      m_datadescriptor(dataDescriptor),
      m_registry(environment.registry != nullptr ? environment.registry
                                                 : VantrelMetaInformation::getInstance()),
      m_diagnosis(environment.diagnosis != nullptr ? environment.diagnosis
                                                   : RuntimeTests::instance()),
      m_shutdown(environment.shutdown != nullptr ? environment.shutdown
                                                 : ShutdownEngine::instance()),
      m_sink(*m_diagnosis, processingThreadIndex),
      m_lossLog(m_sink, *m_registry),
      m_setup(settings) {
    sink_Type = processing::MQTT;
    initializeAsyncMQTTWriter(settings);
    int index = m_processingThreadIndex;
    PacketStore::Options options;
    if (m_storeMaxMegabytes > 0) options.directory = m_storeFolder;
    // In memory ten packets are the bound.
    options.maxBytes = m_storeMaxMegabytes > 0 ? static_cast<uint64_t>(m_storeMaxMegabytes) << 20
                                               : std::numeric_limits<uint64_t>::max();
    m_store = std::make_unique<PacketStore>(options);
    m_qarvJsonHelper = std::make_unique<qarvMultithreadedMQTTHelper>(m_datadescriptor, index,
                                                                     m_registry, m_shutdown);
    // The channels are those the builder took from the description.
    for (int c = 0; c < m_qarvJsonHelper->numberOfChannels(); ++c) {
        std::string key;
        try {
            key = m_datadescriptor->getChannelAt(c).getChannelKey();
        } catch (const std::out_of_range&) {
            break;  // channels removed meanwhile
        }
        m_channelTopics.push_back(mqtttopic::channel(m_topic, key));
        if (mqtttopic::text(key, false) != key) {
            warnChangedTopic(mqtttopic::requestedChannel(m_topic, key), m_channelTopics.back());
        }
    }
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        m_publishWorker = std::make_unique<std::thread>([this] { publishThreadRun(); });
    }
    m_previousTestReadCount = 0;
    log()->info("Asynchronous MQTT sink successfully created for processing thread {}",
                m_processingThreadIndex);
    log()->flush();
}

void AsyncMQTTWriter::initializeAsyncMQTTWriter(const MqttWriterSettings& settings) {
    m_client_ID = settings.clientId + std::to_string(m_processingThreadIndex) + "_" +
                  std::to_string(mqttclock::systemMillis());
    m_address = settings.address;
    const std::string source = m_registry->getSource(m_processingThreadIndex);
    const std::string wanted = mqtttopic::requestedSource(settings.topicPrefix, source);
    m_topic = mqtttopic::source(settings.topicPrefix, source);
    if (m_topic != wanted) warnChangedTopic(wanted, m_topic);
    m_stateTopic = mqtttopic::state(m_topic);
    m_allChannel = settings.allChannel;
    m_storeMaxMegabytes = settings.storeMaxMegabytes;
    const std::string root =
        StoreFolderName::root(settings.storeDirectory, FileAndDirectoryNameFactory::baseDirectory(),
                              FileAndDirectoryNameFactory::getApplicationName());
    m_storeFolder = root + StoreFolderName::forSource(source);
    // The folder an earlier version named after the cleaned source name alone is taken over,
    // with what it holds (its packets carry their own topics).
    const std::string earlier = root + StoreFolderName::earlierForm(source);
    std::error_code error;
    if (m_storeMaxMegabytes > 0 && !std::filesystem::exists(m_storeFolder, error) &&
        std::filesystem::is_directory(earlier, error)) {
        std::filesystem::rename(earlier, m_storeFolder, error);
        if (error) {
            log()->warn(
                "MQTT sink {} : the store folder {} of an earlier version could not be renamed to "
                "{} ({}); it is used as it is",
                m_processingThreadIndex, earlier, m_storeFolder, error.message());
            m_storeFolder = earlier;
        } else {
            log()->info("MQTT sink {} : the store folder {} of an earlier version is now {}",
                        m_processingThreadIndex, earlier, m_storeFolder);
        }
    }
    log()->info(
        "Asynchronous MQTT sink successfully initialized for processing "
        "thread {}",
        m_processingThreadIndex);
    log()->flush();
}

AsyncMQTTWriter::~AsyncMQTTWriter() {
    log()->info("AsyncMQTTWriter::~AsyncMQTTWriter()");
    log()->flush();
    // A writer deleted without a stop still keeps what it holds.
    stop();
    m_qarvJsonHelper.reset();
    finishPublish();
    // What holds allocations of the client library goes before the client: they live in the
    // library's own heap, which its last client takes along.
    m_inFlight.clear();
    m_connect_options = mqtt::connect_options();
    m_client.reset();
    m_unSendSamples.clear();
}

void AsyncMQTTWriter::warnChangedTopic(const std::string& wanted, const std::string& used) {
    log()->warn(
        "MQTT sink {} : the topic {} is published as {} (\"+\", \"#\" and NUL in a topic level, "
        "\"/\" in a source name or channel key become \"_\")",
        m_processingThreadIndex, utf8text::toUtf8(wanted), used);
    log()->flush();
}

// The publishing thread runs from construction; the client exists once m_clientReady is set.
bool AsyncMQTTWriter::isConnected() const {
    return m_clientReady.load(std::memory_order_acquire) && m_client->is_connected();
}

size_t AsyncMQTTWriter::unsentSamples() const {
    return m_unsentCount.load() + static_cast<size_t>(m_store->samples());
}

void AsyncMQTTWriter::start() {
    openStore();
    preparePublish();
}

void AsyncMQTTWriter::openStore() {
    const std::string source = m_registry->getSource(m_processingThreadIndex);
    if (m_storeMaxMegabytes <= 0) {
        log()->info("MQTT sink {} : packets that cannot be published are kept in memory only",
                    m_processingThreadIndex);
        log()->flush();
        return;
    }
    StoreLoss damaged;
    const std::string error = m_store->open(damaged);
    for (const std::string& warning : m_store->openingWarnings()) {
        log()->warn("MQTT sink {} : {}", m_processingThreadIndex, warning);
    }
    if (!error.empty()) {
        log()->error(
            "MQTT sink {} : the store at {} cannot be used ({}); packets that cannot be published "
            "are kept in memory only",
            m_processingThreadIndex, m_storeFolder, error);
        std::lock_guard<std::mutex> lock(m_storeDiagnosisMutex);
        m_storeProblem = "The packet store of MQTT sink " +
                         std::to_string(m_processingThreadIndex) +
                         " cannot be used; packets that cannot be published are kept in memory "
                         "only.(Probable Cause: " +
                         error + ")";
    } else if (m_store->samples() > 0) {
        log()->info(
            "MQTT sink {} : {} samples of source {} from an earlier run are in the store at {}; "
            "they go out before new data",
            m_processingThreadIndex, m_store->samples(), source, m_storeFolder);
    }
    if (error.empty() && !m_store->writable()) {
        std::lock_guard<std::mutex> lock(m_storeDiagnosisMutex);
        m_storeProblem = "The packet store of MQTT sink " +
                         std::to_string(m_processingThreadIndex) + " cannot be written; " +
                         std::to_string(m_store->samples()) +
                         " stored samples are published but stay in the store, new packets are "
                         "kept in memory only.(Probable Cause: the folder " +
                         m_storeFolder + " is read-only)";
    }
    if (damaged.packets > 0) {
        log()->warn("MQTT sink {} : the store at {} had damaged records: {}",
                    m_processingThreadIndex, m_storeFolder, damaged.reason);
        if (damaged.samples > 0 || damaged.bytes > 0) m_lossLog.report(damaged, true);
    }
    log()->flush();
    updateStoreDiagnosis();
}

// A store problem found at the opening stays for the writer's life; a failed write lasts until
// a write succeeds; an oversized packet until a packet fits again.
void AsyncMQTTWriter::updateStoreDiagnosis() {
    std::unique_lock<std::mutex> lock(m_storeDiagnosisMutex);
    if (m_store->onDisk() && !m_store->lastWriteError().empty() && isConnected() &&
        m_store->packets() == 0 &&
        mqttclock::steadyMillis() - m_lastWriteProbeMillis >= WRITE_PROBE_MILLIS) {
        // Nothing is written while the broker takes every packet: whether the disk has room
        // again is asked with a probe of a packet's size.
        m_lastWriteProbeMillis = mqttclock::steadyMillis();
        m_store->probeWrite(
            static_cast<size_t>(std::max<uint64_t>(m_lastPacketBytes.load(), 4096)));
    }
    std::string problem = m_storeProblem;
    if (problem.empty() && m_store->onDisk() && !m_store->writable()) {
        problem = "The packet store of MQTT sink " + std::to_string(m_processingThreadIndex) +
                  " cannot be written; packets are kept in memory only and the oldest are "
                  "lost.(Probable Cause: " +
                  m_store->lastWriteError() + ")";
    }
    if (problem.empty() && m_packetOversized) {
        problem = "A packet of MQTT sink " + std::to_string(m_processingThreadIndex) +
                  " is larger than the bound of its store; only the newest packet is kept while "
                  "the broker is away.(Probable Cause: storeMaxMegabytes too small for the "
                  "channels and the sampling rate)";
    }
    if (problem == m_raisedStoreProblem) {
        // A clear within the message's hold time leaves it active: it is asked again.
        if (problem.empty() && m_clearStoreDiagnosis) {
            m_clearStoreDiagnosis = !m_sink.clearTakes(MQTT_STORE_DEGRADED);
        }
        return;
    }
    m_raisedStoreProblem = problem;
    if (problem.empty()) {
        log()->info("MQTT sink {} : the store at {} is written again", m_processingThreadIndex,
                    m_storeFolder);
        log()->flush();
        m_clearStoreDiagnosis = !m_sink.clearTakes(MQTT_STORE_DEGRADED);
    } else {
        log()->warn("MQTT sink {} : {}", m_processingThreadIndex, problem);
        log()->flush();
        m_sink.raiseWarning(MQTT_STORE_DEGRADED, problem);
    }
}

int AsyncMQTTWriter::preparePublish() {
    for (const std::string& warning : m_setup.warnings()) {
        log()->warn("MQTT sink {} : {}", m_processingThreadIndex, warning);
    }
    if (!m_setup.problem().empty()) {
        // Nothing to try until the settings are mended; the store keeps what comes meanwhile.
        log()->error(
            "MQTT sink {} : cannot connect to broker {}: {}; packets wait in the store until the "
            "setting is mended and the service started again",
            m_processingThreadIndex, secretmask::maskAddressPassword(m_address), m_setup.problem());
        log()->flush();
        m_sink.raise(MQTT_CONNECT_FAILED,
                     "Asynchronous MQTT client is unable to connect MQTT broker.(Probable Cause: " +
                         m_setup.problem() + ")");
        return -1;
    }
    m_create_options = m_setup.createOptions(LIBRARY_BUFFERED_MESSAGES);
    m_create_options.set_send_while_disconnected(false, true);
    m_create_options.set_delete_oldest_messages(true);
    m_create_options.set_restore_messages(false);
    m_create_options.set_persist_qos0(true);

    log()->info("MQTT creating Client for processing thread {}", m_processingThreadIndex);
    log()->flush();
    if (const int result = createClient(); result != 0) {
        return result;
    }

    const int index = m_processingThreadIndex;
    m_client->set_connected_handler([this, index](const std::string&) {
        log()->info(
            "MQTT client for processing thread {} : Successfully connected "
            "to broker.",
            index);
        log()->flush();
        m_connectMessagesToClear = true;
        clearConnectMessages();
        m_connectedSinceMillis = mqttclock::systemMillis();
        ++m_connections;
        wake();
    });
    m_client->set_connection_lost_handler([this, index](const std::string&) {
        log()->info("MQTT client for processing thread {} : Connection lost to broker.", index);
        log()->flush();
        m_sink.raise(MQTT_CONNECTION_LOST,
                     "Asynchronous MQTT client connection to broker has been lost for "
                     "processing thread " +
                         std::to_string(index) +
                         ".(Probable Cause: MQTT broker may have gone down.)");
    });
    // MQTT 5: a broker that ends the connection says why. (It holds no reference to the
    // writer, so it may outlive it until the client goes.)
    m_client->set_disconnected_handler([index](const mqtt::properties&, mqtt::ReasonCode code) {
        log()->warn(
            "MQTT client for processing thread {} : the broker ended the connection: {} "
            "(reason code {})",
            index, mqtt::exception::reason_code_str(code), static_cast<int>(code));
        log()->flush();
    });

    try {
        m_topic_dd = std::make_unique<mqtt::topic>(*m_client, m_topic + "/dd", QOS, false);
        m_topic_dc_vec.clear();
        for (const std::string& channelTopic : m_channelTopics) {
            m_topic_dc_vec.push_back(
                std::make_unique<mqtt::topic>(*m_client, channelTopic, QOS, false));
        }
        m_sink.clear(MQTT_TOPIC_CREATE_FAILED);
    } catch (const mqtt::exception& e) {
        m_sink.raise(MQTT_TOPIC_CREATE_FAILED,
                     "MQTT sink : Unable to create MQTT topics.(Probable Cause: MQTT "
                     "client may not have "
                     "been created successfully.). Error : " +
                         mqtt::exception::error_str(e.get_return_code()));
        return -1;
    }

    log()->info(
        "Asynchronous MQTT client is connecting to broker for processing "
        "thread {}",
        m_processingThreadIndex);
    log()->flush();
    return connectWithOpts();
}

int AsyncMQTTWriter::createClient() {
    // From the first client on, the library's trace tells why an attempt failed.
    MqttClientTrace::instance();
    try {
        m_client =
            std::make_unique<mqtt::async_client>(m_address, m_client_ID, m_create_options, nullptr);
        // The library ignores SIGPIPE when it starts; the service keeps its own reaction.
        SignalForwarder::instance().reassert();
        m_clientReady.store(true, std::memory_order_release);
        m_sink.clear(MQTT_CLIENT_CREATE_FAILED);
        return 0;
    } catch (const mqtt::exception& e) {
        log()->error(
            "Asynchronous MQTT sink cannot create client with error code "
            "{} and error string {} "
            "for processing thread {}",
            e.get_return_code(), mqtt::exception::error_str(e.get_return_code()),
            m_processingThreadIndex);
        log()->flush();
        m_sink.raise(MQTT_CLIENT_CREATE_FAILED,
                     "Asynchronous MQTT Sink : Unable to create MQTT client.(Probable "
                     "Cause: Incorrect "
                     "MQTT Address)");
        return -1;
    }
}

int AsyncMQTTWriter::connectWithOpts() {
    m_connect_options = m_setup.connectOptions(m_stateTopic, mqttstate::lost(productVersion()));
    startConnect();
    // From now on the publishing thread may try again; the client and the options are set.
    m_connectStarted = true;
    return 0;
}

void AsyncMQTTWriter::startConnect() {
    if (!m_client || m_connectPending.exchange(true)) return;
    m_lastConnectAttemptMillis = mqttclock::steadyMillis();
    m_traceMark = MqttClientTrace::instance().mark();
    try {
        m_client->connect(m_connect_options, nullptr, m_connectListener);
    } catch (const mqtt::exception& e) {
        m_connectPending = false;
        connectFailed(MqttConnectFailure{MqttConnectFailure::Kind::OTHER, e.what()});
    }
}

void AsyncMQTTWriter::ConnectListener::on_success(const mqtt::token&) {
    // The library may report one success twice; one line is enough.
    if (!m_writer.m_connectPending.exchange(false)) return;
    m_writer.m_connectMessagesToClear = true;
    m_writer.clearConnectMessages();
    {
        // The next failure is news again.
        std::lock_guard<std::mutex> lock(m_writer.m_connectErrorMutex);
        m_writer.m_lastConnectError.clear();
        m_writer.m_lastConnectErrorLogMillis = 0;
    }
    log()->info(
        "Asynchronous MQTT sink has successfully connected to client "
        "for processing "
        "thread {}",
        m_writer.m_processingThreadIndex);
    log()->flush();
}

void AsyncMQTTWriter::ConnectListener::on_failure(const mqtt::token& token) {
    MqttConnectAttempt attempt;
    attempt.returnCode = token.get_return_code();
    attempt.mqttVersion = m_writer.m_setup.mqttVersion();
    attempt.tls = m_writer.m_setup.tls();
    attempt.clientCertificate = m_writer.m_setup.hasClientCertificate();
    attempt.trace = MqttClientTrace::instance().linesSince(
        m_writer.m_traceMark.load(), m_writer.m_address, m_writer.m_client_ID);
    m_writer.m_connectPending = false;
    m_writer.connectFailed(MqttConnectFailure::describe(attempt));
}

void AsyncMQTTWriter::connectFailed(const MqttConnectFailure& failure) {
    // The message is raised before the line is logged: whoever reads the line finds it active.
    using Kind = MqttConnectFailure::Kind;
    if (failure.kind == Kind::UNREACHABLE) {
        // Nothing wrong with the login as far as anyone knows; message 113 tells when packets
        // wait for the broker.
        m_sink.clear(MQTT_CONNECT_FAILED);
    } else if (failure.kind == Kind::REFUSED) {
        m_sink.raise(MQTT_CONNECT_FAILED, text::MQTT_CONNECT_FAILED);
    } else {
        m_sink.raise(MQTT_CONNECT_FAILED,
                     "Asynchronous MQTT client is unable to connect MQTT broker.(Probable Cause: " +
                         failure.reason + ")");
    }
    const int64_t now = mqttclock::steadyMillis();
    {
        std::lock_guard<std::mutex> lock(m_connectErrorMutex);
        if (m_lastConnectErrorLogMillis != 0 && failure.reason == m_lastConnectError &&
            now - m_lastConnectErrorLogMillis < CONNECT_ERROR_LOG_MILLIS) {
            return;
        }
        m_lastConnectError = failure.reason;
        m_lastConnectErrorLogMillis = now;
    }
    log()->error(
        "AsyncMQTTWriter::connectWithOpts() : MQTT Asynchronous client failed to connect to "
        "broker {} for processing thread {}: {}",
        secretmask::maskAddressPassword(m_address), m_processingThreadIndex, failure.reason);
    log()->flush();
}

void AsyncMQTTWriter::clearConnectMessages() {
    if (!m_connectMessagesToClear) return;
    const bool connectFailedGone = m_sink.clearTakes(MQTT_CONNECT_FAILED);
    const bool connectionLostGone = m_sink.clearTakes(MQTT_CONNECTION_LOST);
    if (connectFailedGone && connectionLostGone) m_connectMessagesToClear = false;
}

void AsyncMQTTWriter::superviseConnection() {
    if (!m_connectStarted || m_connectPending || m_client->is_connected()) {
        return;
    }
    if (mqttclock::steadyMillis() - m_lastConnectAttemptMillis.load() < CONNECT_RETRY_MILLIS)
        return;
    startConnect();
}

void AsyncMQTTWriter::dataInput(DataSample& sample, int& packetSize) {
    m_lastInputMillis = mqttclock::steadyMillis();
    m_unSendSamples.push_back(sample);
    checkReadCounter(sample.getDataSampleReadCount());
    const size_t packet = static_cast<size_t>(std::max(packetSize, 0));
    if (m_unSendSamples.size() >= packet) {
        storeHeldSamples(false);
    }
    m_unsentCount.store(m_unSendSamples.size());
}

// A packet that stays incomplete because nothing new arrived for a packet's time (the end of a
// replay, a stopped machine) goes out as it is.
void AsyncMQTTWriter::flushPending(int&) {
    if (m_unSendSamples.empty()) return;
    if (mqttclock::steadyMillis() - m_lastInputMillis >= PARTIAL_PACKET_IDLE_MILLIS) {
        storeHeldSamples(false);
        m_unsentCount.store(m_unSendSamples.size());
    }
}

void AsyncMQTTWriter::dataInput(int, DataSample&, int&) {}

bool AsyncMQTTWriter::storeHeldSamples(bool atStop) {
    if (m_unSendSamples.empty()) return true;
    StoredPacket packet;
    packet.samples = static_cast<uint32_t>(m_unSendSamples.size());
    packet.firstTimestamp = m_unSendSamples.front().getUnixTimeStamp();
    if (m_allChannel) {
        const std::string body =
            atStop
                ? m_qarvJsonHelper->createBodyNodeAtStop(m_unSendSamples, m_processingThreadIndex)
                : m_qarvJsonHelper->createBodyNode(m_unSendSamples, m_processingThreadIndex);
        if (body.empty()) return false;
        packet.messages.emplace_back(mqtttopic::allChannels(m_topic),
                                     m_qarvJsonHelper->getHeader() + body);
    } else {
        std::vector<std::string> messages =
            m_qarvJsonHelper->createChannelMessages(m_unSendSamples, atStop);
        if (messages.empty() && !m_channelTopics.empty()) return false;
        const size_t channels = std::min(messages.size(), m_channelTopics.size());
        packet.messages.reserve(channels);
        for (size_t c = 0; c < channels; ++c) {
            if (messages[c].size() > MAX_MESSAGE_BYTES) {
                log()->error("MQTT sink {} : message could be too large: {} bytes",
                             m_processingThreadIndex, messages[c].size());
                log()->flush();
                continue;
            }
            packet.messages.emplace_back(m_channelTopics[c], std::move(messages[c]));
        }
    }
    packet.description = m_qarvJsonHelper->getJSONDataDescription();
    if (m_storeMaxMegabytes > 0) {
        const uint64_t bound = static_cast<uint64_t>(m_storeMaxMegabytes) << 20;
        const bool oversized = packet.bytes() > bound;
        if (oversized && !m_packetOversized) {
            log()->warn(
                "MQTT sink {} : a packet of {} bytes is larger than the store's bound of {} MB "
                "(processing.sinks.mqttWriter.storeMaxMegabytes): while the broker is away only "
                "the newest packet is kept",
                m_processingThreadIndex, packet.bytes(), m_storeMaxMegabytes);
            log()->flush();
        }
        m_packetOversized = oversized;
    }
    const size_t reserve = m_unSendSamples.size() + 5;
    m_unSendSamples.clear();
    m_unSendSamples.reserve(reserve);
    const bool connected = isConnected();
    m_lastPacketBytes = packet.bytes();
    m_lossLog.report(m_store->push(std::move(packet), !connected));
    if (!connected) {
        m_sink.raise(MQTT_NOT_CONNECTED_PACKET_WAITING,
                     "Asynchronous MQTT client is unable to connect to MQTT broker.(Probable "
                     "Cause: MQTT client disconnected from broker)");
    }
    wake();
    return true;
}

int AsyncMQTTWriter::channelIndexOf(const std::string& topic) const {
    const auto found = std::find(m_channelTopics.begin(), m_channelTopics.end(), topic);
    return found == m_channelTopics.end() ? -1 : static_cast<int>(found - m_channelTopics.begin());
}

void AsyncMQTTWriter::publishFailed(const std::string& topic, const mqtt::exception* error,
                                    bool timedOut) {
    const std::string index = std::to_string(m_processingThreadIndex);
    if (mqtttopic::isAllChannels(topic)) {
        if (timedOut) {
            log()->error("Publish failed for processing thread {} for all channel after timeout.",
                         m_processingThreadIndex);
            m_sink.raise(MQTT_ALL_CHANNEL_PUBLISH_TIMEOUT,
                         "Publish failed for processing thread for all channel after timeout");
        } else {
            log()->error(
                "Publish failed for processing thread {} for all channel with return code {} with "
                "reason {}.",
                m_processingThreadIndex, error != nullptr ? error->get_reason_code() : -1,
                error != nullptr ? mqtt::exception::error_str(error->get_return_code())
                                 : std::string("no connection"));
            m_sink.raise(MQTT_ALL_CHANNEL_PUBLISH_FAILED,
                         "Publish failed for processing thread for all channel");
        }
    } else {
        // The messages name the channel by its index (-1: the description).
        const int channel = channelIndexOf(topic);
        if (timedOut) {
            m_sink.raise(MQTT_PUBLISH_TIMEOUT,
                         channel < 0
                             ? "Publish failed for processing thread " + index +
                                   " for data description(timeout has occurred)."
                             : "Publish failed for processing thread " + index + " for channel " +
                                   std::to_string(channel) + " after timeout.");
        } else {
            m_sink.raise(
                MQTT_PUBLISH_FAILED,
                "Publish failed for processing thread " + index + " for channel " +
                    std::to_string(channel) + ". Error is " +
                    (error != nullptr ? mqtt::exception::error_str(error->get_return_code())
                                      : std::string("no connection")));
        }
    }
    log()->info(
        "Sending of data via MQTT has failed. Will attempt reconnection again for "
        "processing thread {}",
        m_processingThreadIndex);
    log()->flush();
    m_sink.raise(MQTT_SEND_FAILED,
                 "Asynchronous MQTT client is unable to publish data to MQTT broker.(Probable "
                 "Cause: MQTT client disconnected from broker)");
}

// The messages of a packet go out one after the other without waiting for each other (up to
// MAX_IN_FLIGHT unacknowledged), and are acknowledged in order; a failure resumes at the first
// message not acknowledged. A message that was not acknowledged in time is waited for again on
// the same connection (a broker that is slow, not gone, then gets it once), and sent again,
// with those after it, after a few such waits or on a new connection.
bool AsyncMQTTWriter::publishStoredPacket() {
    StoreLoss damaged;
    std::optional<StoredPacket> packet = m_store->front(damaged);
    m_lossLog.report(damaged);
    if (!packet) return true;

    const uint64_t generation = m_store->frontGeneration();
    if (generation != m_attemptGeneration) {
        // Another packet than the last attempt's (that one was dropped meanwhile).
        m_attemptGeneration = generation;
        m_attemptNext = 0;
        m_inFlight.clear();
        m_attemptUnacknowledged = m_duplicatesCounted = false;
    }
    const uint64_t connection = m_connections.load();
    if (!m_inFlight.empty() && (connection != m_attemptConnection || m_attemptWaits >= MAX_WAITS)) {
        m_inFlight.clear();  // sent again from the first one not acknowledged
    }
    if (m_attemptNext == 0 && m_inFlight.empty()) {
        // The description the packet was built under; packets of an earlier version kept none.
        const std::string& description = packet->description.empty()
                                             ? m_qarvJsonHelper->getJSONDataDescription()
                                             : packet->description;
        publishViaqarvMultithreadedMQTTHelper(description, -1, false);
        m_publishedDescription = description;
    }
    const size_t count = packet->messages.size();
    // The messages go out without waiting for each other's acknowledgement, up to
    // MAX_IN_FLIGHT at a time; they are acknowledged in order.
    size_t next = m_attemptNext + m_inFlight.size();
    try {
        while (m_attemptNext < count) {
            // A new window once the last one is acknowledged: the library's threads and this
            // one then meet once per window, not once per message.
            if (next < count && m_inFlight.empty()) {
                if (!isConnected()) {
                    publishFailed(packet->messages[next].first, nullptr, false);
                    return false;
                }
                if (m_attemptUnacknowledged && !m_duplicatesCounted) {
                    // QoS 1 is at least once: what went out unacknowledged may arrive twice.
                    m_possibleDuplicates += packet->samples;
                    m_duplicatesCounted = true;
                    log()->info(
                        "MQTT sink {} : sent {} samples again after a publish without "
                        "acknowledgement; the broker may deliver them twice ({} so far)",
                        m_processingThreadIndex, packet->samples, m_possibleDuplicates);
                }
                m_attemptConnection = connection;
                m_attemptWaits = 0;
                size_t bytes = 0;
                for (; next < count && m_inFlight.size() < MAX_IN_FLIGHT &&
                       bytes < MAX_IN_FLIGHT_BYTES;
                     ++next) {
                    const auto& [topic, payload] = packet->messages[next];
                    bytes += payload.size();
                    m_inFlight.push_back(publishMessage(topic, payload, false));
                }
            }
            const auto& [topic, payload] = packet->messages[m_attemptNext];
            const bool allChannel = mqtttopic::isAllChannels(topic);
            const auto wait = allChannel ? ALL_CHANNEL_WAIT : DESCRIPTION_WAIT;
            // The broker acknowledges in order: waiting for the window's last message wakes
            // this thread once for all of them.
            if (!m_inFlight.front()->is_complete() && m_inFlight.size() > 1) {
                m_inFlight.back()->wait_for(wait);
            }
            if (!m_inFlight.front()->wait_for(wait)) {
                ++m_attemptWaits;
                m_attemptUnacknowledged = true;
                publishFailed(topic, nullptr, true);
                return false;
            }
            m_inFlight.pop_front();
            ++m_attemptNext;
            if (allChannel) {
                m_sink.clear(MQTT_ALL_CHANNEL_PUBLISH_TIMEOUT);
                m_sink.clear(MQTT_ALL_CHANNEL_PUBLISH_FAILED);
            }
        }
    } catch (const mqtt::exception& e) {
        const std::string& topic = packet->messages[std::min(m_attemptNext, count - 1)].first;
        m_inFlight.clear();
        m_attemptUnacknowledged = true;
        publishFailed(topic, &e, false);
        return false;
    }
    m_store->popFront();
    SourceCounters::add(m_registry->counters(m_processingThreadIndex).samplesPublished,
                        packet->samples);
    m_attemptNext = 0;
    m_attemptUnacknowledged = false;
    m_duplicatesCounted = false;
    comparePublishTime(packet->firstTimestamp);
    for (int code :
         {MQTT_CONNECTION_LOST, MQTT_SEND_FAILED, MQTT_DATA_LOSS, MQTT_NOT_CONNECTED_PACKET_WAITING,
          MQTT_PUBLISH_TIMEOUT, MQTT_PUBLISH_FAILED}) {
        m_sink.clear(code);
    }
    return true;
}

void AsyncMQTTWriter::publishViaqarvMultithreadedMQTTHelper(const std::string& json,
                                                            int channelIndex, bool dc) {
    const std::string index = std::to_string(m_processingThreadIndex);
    const std::string channel = std::to_string(channelIndex);
    if (!isConnected()) {
        m_sink.raise(MQTT_PUBLISH_TIMEOUT,
                     dc ? "Publish failed for processing thread " + index + " for channel " +
                              channel + " . Connection to broker is not available."
                        : "Publish failed for processing thread " + index +
                              " for data description. Connection to broker is not "
                              "available.");
        return;
    }
    if (json.size() > MAX_MESSAGE_BYTES) {
        log()->error("MQTT sink {} : message could be too large: {} bytes", m_processingThreadIndex,
                     json.size());
        log()->flush();
        return;
    }
    log()->info("MQTT sink {} : message is ok : {} bytes", m_processingThreadIndex, json.size());
    log()->flush();

    mqtt::topic* topic = dc ? (static_cast<size_t>(channelIndex) < m_topic_dc_vec.size()
                                   ? m_topic_dc_vec[static_cast<size_t>(channelIndex)].get()
                                   : nullptr)
                            : m_topic_dd.get();
    if (topic == nullptr) {
        return;  // topics could not be created (message 114 is raised)
    }
    try {
        mqtt::delivery_token_ptr token = publishMessage(topic->get_name(), json, !dc);
        if (token && token->wait_for(DESCRIPTION_WAIT)) {
            m_sink.clear(MQTT_PUBLISH_TIMEOUT);
            m_sink.clear(MQTT_PUBLISH_FAILED);
        } else {
            m_sink.raise(MQTT_PUBLISH_TIMEOUT,
                         dc ? "Publish failed for processing thread " + index + " for channel " +
                                  channel + " after timeout."
                            : "Publish failed for processing thread " + index +
                                  " for data description(timeout has occurred).");
        }
    } catch (const mqtt::exception& e) {
        m_sink.raise(MQTT_PUBLISH_FAILED, "Publish failed for processing thread " + index +
                                              " for channel " + channel + ". Error is " +
                                              mqtt::exception::error_str(e.get_return_code()));
    }
}

mqtt::delivery_token_ptr AsyncMQTTWriter::publishMessage(const std::string& topic,
                                                         const std::string& payload,
                                                         bool retained) {
    mqtt::message_ptr message = mqtt::make_message(topic, payload, QOS, retained);
    if (m_setup.mqttVersion() == 5) {
        message->set_properties(m_setup.messageProperties());
    }
    return m_client->publish(message);
}

// The message goes out ahead of the packets on the same connection; its acknowledgement is not
// waited for, so a broker that is slow to answer holds up no data. A connection that is lost
// before it went out gets its own message after the next connect.
void AsyncMQTTWriter::announceOnline() {
    m_announcedConnection = m_connections.load();
    try {
        publishMessage(m_stateTopic,
                       mqttstate::online(m_connectedSinceMillis.load(), productVersion()), true);
    } catch (const mqtt::exception& e) {
        log()->warn("MQTT sink {} : the online state was not published on {}: {}",
                    m_processingThreadIndex, m_stateTopic, e.what());
        log()->flush();
    }
}

void AsyncMQTTWriter::wake() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_workWaiting = true;
    }
    m_wakeCondition.notify_all();
}

void AsyncMQTTWriter::waitForWork(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wakeCondition.wait_for(lock, timeout, [this] { return m_workWaiting; });
    m_workWaiting = false;
}

bool AsyncMQTTWriter::exitRequested() {
    std::lock_guard<std::mutex> lock(m_exitProcessingMutex);
    return m_exitProcessing || m_shutdown->inShutdown();
}

void AsyncMQTTWriter::publishThreadRun() {
    while (!exitRequested()) {
        m_registry->counters(m_processingThreadIndex).samplesInStore.store(m_store->samples());
        superviseConnection();
        if (isConnected()) clearConnectMessages();
        m_lossLog.report(StoreLoss{});  // losses still to be logged
        if (isConnected() && m_announcedConnection != m_connections.load()) {
            announceOnline();
        }
        updateStoreDiagnosis();
        if (isConnected() && m_store->packets() == 0 && !m_publishedDescription.empty() &&
            m_publishedDescription != m_qarvJsonHelper->getJSONDataDescription()) {
            // The last packets were built under an earlier description: the current one is the
            // retained one again.
            m_publishedDescription = m_qarvJsonHelper->getJSONDataDescription();
            publishViaqarvMultithreadedMQTTHelper(m_publishedDescription, -1, false);
        }
        if (!isConnected() || m_store->packets() == 0) {
            if (!isConnected() && m_store->onDisk() && m_store->packetsInMemory() > 0) {
                // The broker went away with packets waiting: they go to disk as well.
                StoreLoss lost;
                m_store->persist(lost);
                m_lossLog.report(lost);
            }
            waitForWork(IDLE_WAIT);
            continue;
        }
        if (!publishStoredPacket()) {
            waitForWork(RETRY_WAIT);
        }
    }
    log()->info("Exiting publishing thread of MQTT sink {}", m_processingThreadIndex);
    log()->flush();
}

void AsyncMQTTWriter::comparePublishTime(int64_t measuredtime) {
    // A replay publishes samples of the past: their age says nothing about this service.
    if (m_datadescriptor->getSamplingType() == "FILEIMPORT") return;
    const double difference =
        static_cast<double>(m_diagnosis->getCurrentTimeInUTC() - measuredtime);
    if (difference > static_cast<double>(MAX_TIME_DIFFERENCE_MICROS)) {
        m_sink.raise(MQTT_TIME_DIFFERENCE_GROWING,
                     "Growing time difference to physical data source.(Probable Cause: "
                     "Packet size too "
                     "high. Please ignore if FILEIMPORT is being run.)");
    } else {
        m_sink.clear(MQTT_TIME_DIFFERENCE_GROWING);
    }
}

void AsyncMQTTWriter::checkReadCounter(uint16_t currentCounter) {
    if (currentCounter == 1) {
        m_previousTestReadCount = 0;
        m_sink.clear(MQTT_READ_COUNT_INCORRECT);
    } else if (static_cast<int>(currentCounter) - static_cast<int>(m_previousTestReadCount) == 1) {
        m_sink.clear(MQTT_READ_COUNT_INCORRECT);
    } else {
        m_sink.raise(MQTT_READ_COUNT_INCORRECT,
                     "Incorrect read count in MQTT Sink " +
                         std::to_string(m_processingThreadIndex) + " .Current Read count is " +
                         std::to_string(currentCounter) + ". Previous count was " +
                         std::to_string(m_previousTestReadCount) +
                         ". (Probable Cause:Source maybe disconnected)");
    }
    m_previousTestReadCount = currentCounter;
}

void AsyncMQTTWriter::stop() {
    if (m_stopped) return;
    m_stopped = true;
    {
        std::lock_guard<std::mutex> lock(m_exitProcessingMutex);
        m_exitProcessing = true;
    }
    wake();
    {
        std::lock_guard<std::mutex> lock(workerMutex);
        if (m_publishWorker && m_publishWorker->joinable()) {
            m_publishWorker->join();
            log()->info(
                "The publishing thread for MQTT sink {} has completed "
                "execution and joined the "
                "processing thread for MQTT sink {}.",
                m_processingThreadIndex, m_processingThreadIndex);
        } else {
            log()->info(
                "The publishing thread for MQTT sink {} has returned as a "
                "nullptr and joined the "
                "processing thread for MQTT sink {}.",
                m_processingThreadIndex, m_processingThreadIndex);
        }
        log()->flush();
    }
    flushAtStop();
    m_qarvJsonHelper->stop();
    m_qarvJsonHelper->joinJsonProcessingWorkerThreads();
}

void AsyncMQTTWriter::flushAtStop() {
    const uint64_t held = m_unSendSamples.size() + m_store->samples();
    storeHeldSamples(true);
    m_unsentCount.store(0);
    // With the broker there, what is held goes out now, for a bounded time.
    const auto deadline = std::chrono::steady_clock::now() + STOP_PUBLISH_TIME;
    while (m_store->packets() > 0 && isConnected() && std::chrono::steady_clock::now() < deadline) {
        if (!publishStoredPacket()) break;
    }
    const uint64_t left = m_store->samples();
    const std::string source = m_registry->getSource(m_processingThreadIndex);
    if (held > left) {
        log()->info("MQTT sink {} : published the {} samples held at the stop",
                    m_processingThreadIndex, held - left);
    }
    if (left > 0) {
        StoreLoss lost;
        const uint64_t kept = m_store->persist(lost);
        m_lossLog.report(lost);
        if (kept > 0) {
            log()->info(
                "MQTT sink {} : {} samples of source {} kept in the store at {} for the next "
                "start",
                m_processingThreadIndex, kept, source, m_storeFolder);
        }
        if (left - lost.samples > kept) {
            SourceCounters::add(m_registry->counters(m_processingThreadIndex).samplesDroppedBySink,
                                left - lost.samples - kept);
            log()->warn(
                "MQTT sink {} : {} samples of source {} could not be sent before the stop and "
                "are lost",
                m_processingThreadIndex, left - lost.samples - kept, source);
        }
    }
    m_lossLog.report(StoreLoss{}, true);
    // What stays for the next start is on disk; memory goes with the writer.
    m_registry->counters(m_processingThreadIndex).samplesInStore.store(m_store->samplesOnDisk());
    log()->flush();
}

void AsyncMQTTWriter::finishPublish() {
    log()->info("Setting handlers for Asynchronous MQTT sink {} to nullptr.",
                m_processingThreadIndex);
    log()->flush();
    if (m_client) {
        try {
            m_client->set_connected_handler(nullptr);
            m_client->set_connection_lost_handler(nullptr);
            // The disconnected handler holds nothing of the writer; it goes with the client.
            m_sink.clear(MQTT_HANDLER_RESET_FAILED);
            // A client that is not connected has nothing to close; asking it would
            // only fail.
            if (m_client->is_connected()) {
                // Subscribers learn of the stop from the writer itself: an orderly disconnect
                // leaves the Last Will unsaid. Both are waited for, within bounds, so that the
                // broker has the state before the client goes.
                try {
                    mqtt::delivery_token_ptr state = publishMessage(
                        m_stateTopic,
                        mqttstate::stopped(mqttclock::systemMillis(), productVersion()), true);
                    if (!state->wait_for(STOPPED_STATE_WAIT)) {
                        log()->warn(
                            "MQTT sink {} : the broker did not acknowledge the offline state",
                            m_processingThreadIndex);
                    }
                } catch (const mqtt::exception& e) {
                    log()->warn("MQTT sink {} : the offline state was not published: {}",
                                m_processingThreadIndex, e.what());
                }
                m_client->disconnect(DISCONNECT_TIMEOUT_MILLIS)->wait_for(DISCONNECT_WAIT);
            }
        } catch (const std::exception& e) {
            log()->error(
                "Setting handlers for Asynchronous MQTT sink {} to nullptr "
                "was not successful.",
                m_processingThreadIndex);
            log()->flush();
            log()->error("{}", e.what());
            log()->flush();
            m_sink.raise(MQTT_HANDLER_RESET_FAILED,
                         "Failed to reset handlers to nullptr "
                         "for Asynchronous MQTT sink during "
                         "disconnect operation.");
        }
    }
    m_topic_dd.reset();
    m_topic_dc_vec.clear();
}

void AsyncMQTTWriter::status(boost::property_tree::ptree& tree, int) {
    tree.put("Processing type", sink_Type == processing::CSV    ? "CSV"
                                : sink_Type == processing::MQTT ? "MQTT"
                                                                : "Invalid_Value");
    tree.put("Number of unsent samples", std::to_string(unsentSamples()));
}
