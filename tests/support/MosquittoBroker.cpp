#include "support/MosquittoBroker.h"

#include <csignal>

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr const char* READY_TOPIC = "vantrel-test/ready";

int runCommand(const std::vector<std::string>& argv, const std::string& dir) {
    Process process;
    process.start(argv, dir + "/cmd.out", dir + "/cmd.err");
    return process.waitForExit(std::chrono::seconds(30)).value_or(-1);
}

}  // namespace

MosquittoBroker::MosquittoBroker(const std::string& user, const std::string& password)
    : m_port(freeLoopbackPort()) {
    // mosquitto drops to its own user when started as root: its files must be readable.
    ::chmod(m_dir.path().c_str(), 0755);
    std::string config = "listener " + std::to_string(m_port) +
                         " 127.0.0.1\nlog_dest stderr\nlog_type all\npersistence false\n";
    if (user.empty()) {
        config += "allow_anonymous true\n";
    } else {
        const std::string passwords = m_dir.path() + "/passwords";
        writeFile(passwords, "");
        if (runCommand({"mosquitto_passwd", "-b", passwords, user, password}, m_dir.path()) != 0) {
            throw std::runtime_error("mosquitto_passwd failed");
        }
        ::chmod(passwords.c_str(), 0644);
        config += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    writeFile(m_dir.path() + "/mosquitto.conf", config);
    ::chmod((m_dir.path() + "/mosquitto.conf").c_str(), 0644);
    start();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::start() {
    m_process.start({"mosquitto", "-c", m_dir.path() + "/mosquitto.conf"},
                    m_dir.path() + "/broker.out", m_dir.path() + "/broker.log");
    if (!waitUntil([&] { return portAccepts(m_port); }, std::chrono::seconds(20))) {
        throw std::runtime_error("mosquitto did not start: " + log());
    }
}

void MosquittoBroker::stop() { m_process.stop(); }

void MosquittoBroker::pause() { m_process.signal(SIGSTOP); }

void MosquittoBroker::resume() { m_process.signal(SIGCONT); }

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const std::string& topicFilter) {
    m_process.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q",
                     "1", "-t", topicFilter, "-t", READY_TOPIC, "-F", "%r|%t|%p"},
                    m_dir.path() + "/messages", m_dir.path() + "/errors");
    const bool ready = waitUntil(
        [&] {
            runCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                        "-t", READY_TOPIC, "-m", "ready"},
                       m_dir.path());
            return !messagesOn(READY_TOPIC).empty();
        },
        std::chrono::seconds(20));
    if (!ready) {
        throw std::runtime_error("subscriber did not come up: " +
                                 readFile(m_dir.path() + "/errors"));
    }
}

MqttSubscriber::~MqttSubscriber() { m_process.stop(); }

std::vector<ReceivedMessage> MqttSubscriber::messages() const {
    std::vector<ReceivedMessage> received;
    std::istringstream lines(readFile(m_dir.path() + "/messages"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find('|');
        const auto second = line.find('|', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;  // a line still being written
        }
        received.push_back({line.substr(0, first) == "1",
                            line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return received;
}

std::vector<ReceivedMessage> MqttSubscriber::messagesOn(const std::string& topic) const {
    std::vector<ReceivedMessage> selected;
    for (auto& m : messages()) {
        if (m.topic == topic) {
            selected.push_back(std::move(m));
        }
    }
    return selected;
}

bool MqttSubscriber::waitForMessages(const std::string& topic, size_t count,
                                     std::chrono::seconds timeout) const {
    return waitUntil([&] { return messagesOn(topic).size() >= count; }, timeout);
}

}  // namespace testsupport
