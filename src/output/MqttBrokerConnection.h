#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "output/MqttConnectionSetup.h"
#include "output/MqttSinkClock.h"
#include "output/MqttSinkDiagnosis.h"

struct MqttConnectFailure;

// An MQTT sink's connection to its broker: the client, its connection attempts and what they
// tell. The client connects with the login, TLS and Last Will of MqttConnectionSetup; without a
// connection the publishing thread starts a new attempt every half second (supervise()). A
// failed attempt is logged with its reason (MqttConnectFailure), a reason that keeps coming at
// most once a minute; a connect clears the connection messages and publishes "online" on the
// state topic. At close() the writer says "offline" itself and disconnects.
class MqttBrokerConnection {
  public:
    // `onConnected` runs on the client library's thread after every connect.
    MqttBrokerConnection(const MqttSinkDiagnosis& sink, const MqttSinkClock& clock,
                         const MqttWriterSettings& settings, std::string clientId,
                         std::string stateTopic, std::function<void()> onConnected);
    ~MqttBrokerConnection();
    MqttBrokerConnection(const MqttBrokerConnection&) = delete;
    MqttBrokerConnection& operator=(const MqttBrokerConnection&) = delete;

    // Creates the client, which buffers up to `bufferedMessages` messages, and starts the first
    // attempt; -1 when the settings or the client library leave nothing to try (logged and
    // raised).
    int open(int bufferedMessages);
    bool isConnected() const;
    // The connects so far: a new value is a new connection.
    uint64_t connections() const { return m_connections.load(); }
    const std::string& clientId() const { return m_clientId; }
    const std::string& stateTopic() const { return m_stateTopic; }

    // The publishing thread's turn: without a connection, starts the next attempt once the last
    // one has ended; with one, clears the connection messages that are still to go.
    void supervise();
    // Publishes "online" on the state topic once per connection, before any data.
    void announceOnline();
    // With MQTT 5 the message carries the content type.
    mqtt::delivery_token_ptr publish(const std::string& topic, const std::string& payload,
                                     bool retained);
    // The same without a copy of the payload: the client library's message shares it, so it
    // must not change while the message may still go out.
    mqtt::delivery_token_ptr publish(const std::string& topic,
                                     std::shared_ptr<const std::string> payload, bool retained);
    // At the stop: the handlers go; a connected client publishes "offline" and disconnects.
    void close();

  private:
    int createClient();
    // Starts a connection attempt; its outcome arrives through m_connectListener.
    void startConnect();
    void connected();
    void connectFailed(const MqttConnectFailure& failure);
    // Clears the connection messages after a connect, again on every call until they are gone:
    // a clear within a message's hold time leaves it active.
    void clearConnectMessages();

    const MqttSinkDiagnosis m_sink;
    const MqttSinkClock& m_clock;
    const MqttConnectionSetup m_setup;
    const std::string m_address;
    const std::string m_clientId;
    const std::string m_stateTopic;
    const std::function<void()> m_onConnected;

    mqtt::create_options m_createOptions;
    mqtt::connect_options m_connectOptions;
    std::unique_ptr<mqtt::async_client> m_client;

    // Outcome of a connection attempt, reported on the library's thread.
    class ConnectListener : public mqtt::iaction_listener {
      public:
        explicit ConnectListener(MqttBrokerConnection& connection) : m_connection(connection) {}
        void on_success(const mqtt::token&) override;
        void on_failure(const mqtt::token& token) override;

      private:
        MqttBrokerConnection& m_connection;
    };
    ConnectListener m_connectListener{*this};
    std::atomic<bool> m_clientReady{false};     // m_client is set
    std::atomic<bool> m_connectStarted{false};  // open() made its first attempt
    std::atomic<bool> m_connectPending{false};
    // A connect came: the connection messages go once their hold time allows.
    std::atomic<bool> m_connectMessagesToClear{false};
    std::atomic<int64_t> m_lastConnectAttemptMillis{0};  // steady clock
    std::atomic<uint64_t> m_traceMark{0};  // where the library's trace stood at the attempt
    // A failure that keeps coming is logged at most once a minute, a new reason at once.
    std::mutex m_connectErrorMutex;
    std::string m_lastConnectError;
    int64_t m_lastConnectErrorLogMillis = 0;         // steady clock; 0: none yet
    std::atomic<int64_t> m_connectedSinceMillis{0};  // system clock, of the last connect
    std::atomic<uint64_t> m_connections{0};
    uint64_t m_announcedConnection = 0;  // the publishing thread's only
};
