#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace testsupport {

struct BrokerUser {
    std::string name;
    std::string password;
};

// A listener with TLS, beside the plain one.
struct BrokerTls {
    std::string caFile;  // the CA of the client certificates
    std::string certFile;
    std::string keyFile;
    // Clients must show a certificate of caFile; its common name is their user name (and no
    // password is asked on this listener).
    bool requireCertificate = false;
};

struct BrokerOptions {
    std::string user;  // empty: anonymous clients are welcome
    std::string password;
    // Sessions, subscriptions and queued messages survive a stop and start (a database in the
    // broker's folder), and a subscriber that is away gets its messages queued without limit.
    bool persistence = false;
    std::vector<BrokerUser> moreUsers;  // beside `user`
    // The text of mosquitto's acl_file every user is held to; empty: no ACL.
    std::string acl;
    std::optional<BrokerTls> tls;
};

// A real mosquitto broker on free ports of 127.0.0.1, optionally with users and passwords (made
// with mosquitto_passwd), an ACL and a TLS listener. It can be stopped and started again on the
// same ports in the middle of a test.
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
    // The TLS listener's port (0 without one), and its address with the given host name.
    int tlsPort() const { return m_tlsPort; }
    std::string tlsAddress(const std::string& host = "127.0.0.1") const {
        return "ssl://" + host + ":" + std::to_string(m_tlsPort);
    }
    std::string log() const { return readFile(m_dir.path() + "/broker.log"); }

  private:
    void addUser(const std::string& passwords, const BrokerUser& user);

    TempDir m_dir{"vantrel-broker"};
    int m_port;
    int m_tlsPort = 0;
    Process m_process;
};

// A message as a subscriber saw it.
struct ReceivedMessage {
    bool retained;
    std::string topic;
    std::string payload;
    std::string contentType;  // MQTT 5 only
};

struct SubscriberOptions {
    std::string clientId;  // empty: one the client library makes up
    // With a client id: the broker keeps the session while the subscriber is away (clean
    // session off), so QoS 1 messages published meanwhile arrive after it reconnects.
    bool persistentSession = false;
    std::string user;  // empty: anonymous
    std::string password;
    bool mqtt5 = false;  // MQTT 5, so that the content type of a message is seen
};

// mosquitto_sub on a topic filter of the broker's plain listener, collecting every message it
// receives. It subscribes with QoS 1 and reconnects by itself when the broker goes away and
// comes back. It also subscribes to "vantrel-test/ready", which an ACL must let its user read
// and write.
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
