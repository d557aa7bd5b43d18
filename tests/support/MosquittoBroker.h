#pragma once

#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace testsupport {

struct BrokerOptions {
    std::string user;  // empty: anonymous clients are welcome
    std::string password;
    // Sessions, subscriptions and queued messages survive a stop and start (a database in the
    // broker's folder), and a subscriber that is away gets its messages queued without limit.
    bool persistence = false;
};

// A real mosquitto broker on a free port of 127.0.0.1, optionally with one user and password.
// It can be stopped and started again on the same port in the middle of a test.
class MosquittoBroker {
  public:
    explicit MosquittoBroker(const std::string& user = "", const std::string& password = "");
    explicit MosquittoBroker(const BrokerOptions& options);
    ~MosquittoBroker();

    void start();
    void stop();
    // SIGSTOP / SIGCONT: connections stay open, nothing is answered meanwhile.
    void pause();
    void resume();
    int port() const { return m_port; }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    std::string log() const { return readFile(m_dir.path() + "/broker.log"); }

  private:
    TempDir m_dir{"vantrel-broker"};
    int m_port;
    Process m_process;
};

// A message as a subscriber saw it.
struct ReceivedMessage {
    bool retained;
    std::string topic;
    std::string payload;
};

struct SubscriberOptions {
    std::string clientId;  // empty: one the client library makes up
    // With a client id: the broker keeps the session while the subscriber is away (clean
    // session off), so QoS 1 messages published meanwhile arrive after it reconnects.
    bool persistentSession = false;
};

// mosquitto_sub on a topic filter, collecting every message it receives. It subscribes with
// QoS 1 and reconnects by itself when the broker goes away and comes back.
class MqttSubscriber {
  public:
    // Returns once the subscription is active.
    MqttSubscriber(const MosquittoBroker& broker, const std::string& topicFilter);
    MqttSubscriber(const MosquittoBroker& broker, const std::string& topicFilter,
                   const SubscriberOptions& options);
    ~MqttSubscriber();

    std::vector<ReceivedMessage> messages() const;
    // The whole lines received after byte `offset` of the message file; moves `offset` behind
    // them. For long runs: reading on from the last offset costs only the new messages.
    std::vector<ReceivedMessage> messagesAfter(size_t& offset) const;
    // False when mosquitto_sub has ended.
    bool running() { return m_process.running(); }
    std::string errors() const;
    std::vector<ReceivedMessage> messagesOn(const std::string& topic) const;
    bool waitForMessages(const std::string& topic, size_t count,
                         std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  private:
    TempDir m_dir{"vantrel-sub"};
    Process m_process;
};

}  // namespace testsupport
