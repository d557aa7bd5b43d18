#include "output/MqttBrokerConnection.h"

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "frame/ProductVersion.h"
#include "frame/SecretMask.h"
#include "frame/SignalForwarder.h"
#include "output/MqttClientTrace.h"
#include "output/MqttConnectFailure.h"
#include "output/MqttSinkClock.h"
#include "output/MqttStateMessage.h"

using namespace diagnosis;

namespace {

constexpr int QOS = 1;
// At the stop: the "offline" state, and then the disconnect.
constexpr auto STOPPED_STATE_WAIT = std::chrono::seconds(2);
constexpr int DISCONNECT_TIMEOUT_MILLIS = 4000;
constexpr auto DISCONNECT_WAIT = std::chrono::seconds(5);
// Without a connection, an attempt starts this long after the last one, so a broker that is back
// is reached within about a second.
constexpr int64_t CONNECT_RETRY_MILLIS = 500;
// A connection that keeps failing is logged at most this often.
constexpr int64_t CONNECT_ERROR_LOG_MILLIS = 60000;

}  // namespace

MqttBrokerConnection::MqttBrokerConnection(const MqttSinkDiagnosis& sink,
                                           const MqttSinkClock& clock,
                                           const MqttWriterSettings& settings, std::string clientId,
                                           std::string stateTopic,
                                           std::function<void()> onConnected)
    : m_sink(sink),
      m_clock(clock),
      m_setup(settings),
      m_address(settings.address),
      m_clientId(std::move(clientId)),
      m_stateTopic(std::move(stateTopic)),
      m_onConnected(std::move(onConnected)) {}

// What holds allocations of the client library goes before the client: they live in the
// library's own heap, which its last client takes along.
MqttBrokerConnection::~MqttBrokerConnection() {
    m_connectOptions = mqtt::connect_options();
    m_client.reset();
}

// The publishing thread runs from the writer's construction; the client exists once
// m_clientReady is set.
bool MqttBrokerConnection::isConnected() const {
    return m_clientReady.load(std::memory_order_acquire) && m_client->is_connected();
}

int MqttBrokerConnection::open(int bufferedMessages) {
    for (const std::string& warning : m_setup.warnings()) {
        serviceLogger()->warn("MQTT sink {} : {}", m_sink.index(), warning);
    }
    if (!m_setup.problem().empty()) {
        // Nothing to try until the settings are mended; the store keeps what comes meanwhile.
        serviceLogger()->error(
            "MQTT sink {} : cannot connect to broker {}: {}; packets wait in the store until the "
            "setting is mended and the service started again",
            m_sink.index(), secretmask::maskAddressPassword(m_address), m_setup.problem());
        m_sink.raise(MQTT_CONNECT_FAILED,
                     "Asynchronous MQTT client is unable to connect MQTT broker.(Probable Cause: " +
                         m_setup.problem() + ")");
        return -1;
    }
    m_createOptions = m_setup.createOptions(bufferedMessages);
    m_createOptions.set_send_while_disconnected(false, true);
    m_createOptions.set_delete_oldest_messages(true);
    m_createOptions.set_restore_messages(false);
    m_createOptions.set_persist_qos0(true);

    serviceLogger()->info("MQTT creating Client for processing thread {}", m_sink.index());
    if (const int result = createClient(); result != 0) {
        return result;
    }

    const int index = m_sink.index();
    m_client->set_connected_handler([this, index](const std::string&) {
        serviceLogger()->info(
            "MQTT client for processing thread {} : Successfully connected "
            "to broker.",
            index);
        m_connectMessagesToClear = true;
        clearConnectMessages();
        m_connectedSinceMillis = MqttSinkClock::systemMillis();
        ++m_connections;
        m_onConnected();
    });
    m_client->set_connection_lost_handler([this, index](const std::string&) {
        serviceLogger()->info("MQTT client for processing thread {} : Connection lost to broker.",
                              index);
        m_sink.raise(MQTT_CONNECTION_LOST,
                     "Asynchronous MQTT client connection to broker has been lost for "
                     "processing thread " +
                         std::to_string(index) +
                         ".(Probable Cause: MQTT broker may have gone down.)");
    });
    // MQTT 5: a broker that ends the connection says why. (It holds no reference to the
    // writer, so it may outlive it until the client goes.)
    m_client->set_disconnected_handler([index](const mqtt::properties&, mqtt::ReasonCode code) {
        serviceLogger()->warn(
            "MQTT client for processing thread {} : the broker ended the connection: {} "
            "(reason code {})",
            index, mqtt::exception::reason_code_str(code), static_cast<int>(code));
    });

    serviceLogger()->info(
        "Asynchronous MQTT client is connecting to broker for processing "
        "thread {}",
        m_sink.index());
    m_connectOptions = m_setup.connectOptions(m_stateTopic, mqttstate::lost(productVersion()));
    startConnect();
    // From now on the publishing thread may try again; the client and the options are set.
    m_connectStarted = true;
    return 0;
}

int MqttBrokerConnection::createClient() {
    // From the first client on, the library's trace tells why an attempt failed.
    MqttClientTrace::instance();
    try {
        m_client =
            std::make_unique<mqtt::async_client>(m_address, m_clientId, m_createOptions, nullptr);
        // The library ignores SIGPIPE when it starts; the service keeps its own reaction.
        SignalForwarder::instance().reassert();
        m_clientReady.store(true, std::memory_order_release);
        m_sink.clear(MQTT_CLIENT_CREATE_FAILED);
        return 0;
    } catch (const mqtt::exception& e) {
        serviceLogger()->error(
            "Asynchronous MQTT sink cannot create client with error code "
            "{} and error string {} "
            "for processing thread {}",
            e.get_return_code(), mqtt::exception::error_str(e.get_return_code()), m_sink.index());
        m_sink.raise(MQTT_CLIENT_CREATE_FAILED,
                     "Asynchronous MQTT Sink : Unable to create MQTT client.(Probable "
                     "Cause: Incorrect "
                     "MQTT Address)");
        return -1;
    }
}

void MqttBrokerConnection::startConnect() {
    if (!m_client || m_connectPending.exchange(true)) return;
    m_lastConnectAttemptMillis = m_clock.steadyMillis();
    m_traceMark = MqttClientTrace::instance().mark();
    try {
        m_client->connect(m_connectOptions, nullptr, m_connectListener);
    } catch (const mqtt::exception& e) {
        m_connectPending = false;
        connectFailed(MqttConnectFailure{MqttConnectFailure::Kind::OTHER, e.what()});
    }
}

void MqttBrokerConnection::ConnectListener::on_success(const mqtt::token&) {
    // The library may report one success twice; one line is enough.
    if (!m_connection.m_connectPending.exchange(false)) return;
    m_connection.m_connectMessagesToClear = true;
    m_connection.clearConnectMessages();
    {
        // The next failure is news again.
        std::lock_guard<std::mutex> lock(m_connection.m_connectErrorMutex);
        m_connection.m_lastConnectError.clear();
        m_connection.m_lastConnectErrorLogMillis = 0;
    }
    serviceLogger()->info(
        "Asynchronous MQTT sink has successfully connected to client "
        "for processing "
        "thread {}",
        m_connection.m_sink.index());
}

void MqttBrokerConnection::ConnectListener::on_failure(const mqtt::token& token) {
    MqttConnectAttempt attempt;
    attempt.returnCode = token.get_return_code();
    attempt.mqttVersion = m_connection.m_setup.mqttVersion();
    attempt.tls = m_connection.m_setup.tls();
    attempt.clientCertificate = m_connection.m_setup.hasClientCertificate();
    attempt.trace = MqttClientTrace::instance().linesSince(
        m_connection.m_traceMark.load(), m_connection.m_address, m_connection.m_clientId);
    m_connection.m_connectPending = false;
    m_connection.connectFailed(MqttConnectFailure::describe(attempt));
}

void MqttBrokerConnection::connectFailed(const MqttConnectFailure& failure) {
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
    const int64_t now = m_clock.steadyMillis();
    {
        std::lock_guard<std::mutex> lock(m_connectErrorMutex);
        if (m_lastConnectErrorLogMillis != 0 && failure.reason == m_lastConnectError &&
            now - m_lastConnectErrorLogMillis < CONNECT_ERROR_LOG_MILLIS) {
            return;
        }
        m_lastConnectError = failure.reason;
        m_lastConnectErrorLogMillis = now;
    }
    serviceLogger()->error(
        "AsyncMQTTWriter::connectWithOpts() : MQTT Asynchronous client failed to connect to "
        "broker {} for processing thread {}: {}",
        secretmask::maskAddressPassword(m_address), m_sink.index(), failure.reason);
}

void MqttBrokerConnection::clearConnectMessages() {
    if (!m_connectMessagesToClear) return;
    const bool connectFailedGone = m_sink.clearTakes(MQTT_CONNECT_FAILED);
    const bool connectionLostGone = m_sink.clearTakes(MQTT_CONNECTION_LOST);
    if (connectFailedGone && connectionLostGone) m_connectMessagesToClear = false;
}

void MqttBrokerConnection::supervise() {
    if (m_connectStarted && !m_connectPending && !m_client->is_connected() &&
        m_clock.steadyMillis() - m_lastConnectAttemptMillis.load() >= CONNECT_RETRY_MILLIS) {
        startConnect();
    }
    if (isConnected()) clearConnectMessages();
}

mqtt::delivery_token_ptr MqttBrokerConnection::publish(const std::string& topic,
                                                       const std::string& payload, bool retained) {
    return publish(topic, std::make_shared<const std::string>(payload), retained);
}

mqtt::delivery_token_ptr MqttBrokerConnection::publish(const std::string& topic,
                                                       std::shared_ptr<const std::string> payload,
                                                       bool retained) {
    mqtt::message_ptr message =
        mqtt::make_message(topic, mqtt::binary_ref(std::move(payload)), QOS, retained);
    if (m_setup.mqttVersion() == 5) {
        message->set_properties(m_setup.messageProperties());
    }
    return m_client->publish(message);
}

// The message goes out ahead of the packets on the same connection; its acknowledgement is not
// waited for, so a broker that is slow to answer holds up no data. A connection that is lost
// before it went out gets its own message after the next connect.
void MqttBrokerConnection::announceOnline() {
    if (!isConnected() || m_announcedConnection == m_connections.load()) return;
    m_announcedConnection = m_connections.load();
    try {
        publish(m_stateTopic, mqttstate::online(m_connectedSinceMillis.load(), productVersion()),
                true);
    } catch (const mqtt::exception& e) {
        serviceLogger()->warn("MQTT sink {} : the online state was not published on {}: {}",
                              m_sink.index(), m_stateTopic, e.what());
    }
}

void MqttBrokerConnection::close() {
    serviceLogger()->info("Setting handlers for Asynchronous MQTT sink {} to nullptr.",
                          m_sink.index());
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
                    mqtt::delivery_token_ptr state = publish(
                        m_stateTopic,
                        mqttstate::stopped(MqttSinkClock::systemMillis(), productVersion()), true);
                    if (!state->wait_for(STOPPED_STATE_WAIT)) {
                        serviceLogger()->warn(
                            "MQTT sink {} : the broker did not acknowledge the offline state",
                            m_sink.index());
                    }
                } catch (const mqtt::exception& e) {
                    serviceLogger()->warn("MQTT sink {} : the offline state was not published: {}",
                                          m_sink.index(), e.what());
                }
                m_client->disconnect(DISCONNECT_TIMEOUT_MILLIS)->wait_for(DISCONNECT_WAIT);
            }
        } catch (const std::exception& e) {
            serviceLogger()->error(
                "Setting handlers for Asynchronous MQTT sink {} to nullptr "
                "was not successful.",
                m_sink.index());
            serviceLogger()->error("{}", e.what());
            m_sink.raise(MQTT_HANDLER_RESET_FAILED,
                         "Failed to reset handlers to nullptr "
                         "for Asynchronous MQTT sink during "
                         "disconnect operation.");
        }
    }
}
