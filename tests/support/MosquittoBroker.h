#pragma once

#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TempDir.h"

namespace testsupport {

// A real mosquitto broker on a free port of 127.0.0.1, optionally with one user and password.
// It can be stopped and started again on the same port in the middle of a test.
class MosquittoBroker {
  public:
    explicit MosquittoBroker(const std::string& user = "", const std::string& password = "");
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

// mosquitto_sub on a topic filter, collecting every message it receives.
class MqttSubscriber {
  public:
    // Returns once the subscription is active.
    MqttSubscriber(const MosquittoBroker& broker, const std::string& topicFilter);
    ~MqttSubscriber();

    std::vector<ReceivedMessage> messages() const;
    std::vector<ReceivedMessage> messagesOn(const std::string& topic) const;
    bool waitForMessages(const std::string& topic, size_t count,
                         std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  private:
    TempDir m_dir{"vantrel-sub"};
    Process m_process;
};

}  // namespace testsupport
