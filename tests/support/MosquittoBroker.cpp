/*
 * Runs real mosquitto and mosquitto_sub processes for tests, each in its own temporary folder. The
 * broker constructor turns BrokerOptions into a mosquitto.conf covering the plain listener,
 * persistence, password file, ACL and optional TLS listener. start() then launches mosquitto and
 * waits until each of its ports accepts connections. The subscriber makes mosquitto_sub write one
 * formatted line per message to a file. Its constructor keeps publishing to a ready topic until
 * that message comes back, so the subscription is known to be active. Every reader re-parses that
 * file. Helper commands share cmd.out and cmd.err in their owner's folder.
 */
#include "support/MosquittoBroker.h"

#include <csignal>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr const char* READY_TOPIC = "vantrel-test/ready";

int runCommand(const std::vector<std::string>& argv, const std::string& dir) {
    Process process;
    process.start(argv, dir + "/cmd.out", dir + "/cmd.err");
    // A command that does not exit within 30 seconds counts as exit code -1.
    return process.waitForExit(std::chrono::seconds(30)).value_or(-1);
}

// One message a line: "<retained>|<topic>|<content type>|<payload>".
std::vector<ReceivedMessage> parseMessages(const std::string& text) {
    std::vector<ReceivedMessage> received;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first three '|' split the line, so a payload may itself contain '|'. For
        // example, "0|a/b||x|y" gives retained false, topic "a/b", an empty content type and
        // payload "x|y".
        const auto first = line.find('|');
        const auto second = line.find('|', first + 1);
        const auto third = line.find('|', second + 1);
        if (first == std::string::npos || second == std::string::npos ||
            third == std::string::npos) {
            continue;  // a line still being written
        }
        received.push_back({line.substr(0, first) == "1",
                            line.substr(first + 1, second - first - 1), line.substr(third + 1),
                            line.substr(second + 1, third - second - 1)});
    }
    return received;
}

// The login options of mosquitto_sub and mosquitto_pub.
std::vector<std::string> login(const SubscriberOptions& options) {
    // Without a user no credentials are passed, and any password is ignored.
    if (options.user.empty()) return {};
    return {"-u", options.user, "-P", options.password};
}

}  // namespace

namespace {

BrokerOptions withLogin(const std::string& user, const std::string& password) {
    BrokerOptions options;
    options.user = user;
    options.password = password;
    return options;
}

}  // namespace

MosquittoBroker::MosquittoBroker(const std::string& user, const std::string& password)
    : MosquittoBroker(withLogin(user, password)) {}

// The port is chosen once, so stop() followed by start() reuses the same configuration and ports.
MosquittoBroker::MosquittoBroker(const BrokerOptions& options) : m_port(freeLoopbackPort()) {
    // mosquitto drops to its own user when started as root: its files must be readable.
    ::chmod(m_dir.path().c_str(), 0755);
    std::string config =
        "listener " + std::to_string(m_port) + " 127.0.0.1\nlog_dest stderr\nlog_type all\n";
    // The zero queue limits are what let messages for an absent persistent subscriber pile up
    // without bound.
    if (options.persistence) {
        // The database folder must be writable for the broker's own user as well.
        const std::string database = m_dir.path() + "/database/";
        boost::filesystem::create_directories(database);
        ::chmod(database.c_str(), 0777);
        config += "persistence true\npersistence_location " + database +
                  "\nmax_queued_messages 0\nmax_queued_bytes 0\n";
    } else {
        config += "persistence false\n";
    }
    // Anonymous access is allowed only when neither a main user nor extra users are given.
    if (options.user.empty() && options.moreUsers.empty()) {
        config += "allow_anonymous true\n";
    } else {
        const std::string passwords = m_dir.path() + "/passwords";
        // mosquitto_passwd -b without -c adds to an existing file, so the file is created empty
        // first.
        writeFile(passwords, "");
        if (!options.user.empty()) addUser(passwords, {options.user, options.password});
        for (const BrokerUser& user : options.moreUsers) addUser(passwords, user);
        ::chmod(passwords.c_str(), 0644);
        config += "allow_anonymous false\npassword_file " + passwords + "\n";
    }
    if (!options.acl.empty()) {
        const std::string acl = m_dir.path() + "/acl";
        writeFile(acl, options.acl);
        ::chmod(acl.c_str(), 0644);
        config += "acl_file " + acl + "\n";
    }
    if (options.tls) {
        // Listener settings follow their listener line; the plain listener comes first.
        m_tlsPort = freeLoopbackPort();
        config += "listener " + std::to_string(m_tlsPort) + " 127.0.0.1\n";
        config += "cafile " + options.tls->caFile + "\ncertfile " + options.tls->certFile +
                  "\nkeyfile " + options.tls->keyFile + "\n";
        if (options.tls->requireCertificate) {
            // On this listener the client certificate's common name becomes the user name, which
            // an ACL then applies to.
            config += "require_certificate true\nuse_identity_as_username true\n";
        }
    }
    writeFile(m_dir.path() + "/mosquitto.conf", config);
    ::chmod((m_dir.path() + "/mosquitto.conf").c_str(), 0644);
    start();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

// This is also the restart path after stop(). mosquitto logs to stderr here, so broker.log is the
// file log() returns.
void MosquittoBroker::start() {
    m_process.start({"mosquitto", "-c", m_dir.path() + "/mosquitto.conf"},
                    m_dir.path() + "/broker.out", m_dir.path() + "/broker.log");
    const bool listening =
        waitUntil([&] { return portAccepts(m_port) && (m_tlsPort == 0 || portAccepts(m_tlsPort)); },
                  std::chrono::seconds(20));
    if (!listening) {
        throw std::runtime_error("mosquitto did not start: " + log());
    }
}

void MosquittoBroker::addUser(const std::string& passwords, const BrokerUser& user) {
    if (runCommand({"mosquitto_passwd", "-b", passwords, user.name, user.password}, m_dir.path()) !=
        0) {
        throw std::runtime_error("mosquitto_passwd failed: " + readFile(m_dir.path() + "/cmd.err"));
    }
}

void MosquittoBroker::stop() { m_process.stop(); }

void MosquittoBroker::pause() { m_process.signal(SIGSTOP); }

void MosquittoBroker::resume() { m_process.signal(SIGCONT); }

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const std::string& topicFilter)
    : MqttSubscriber(broker, topicFilter, SubscriberOptions{}) {}

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const std::string& topicFilter,
                               const SubscriberOptions& options) {
    // The -F format matches what parseMessages() splits. The extra ready-topic subscription lets
    // the constructor confirm delivery.
    std::vector<std::string> argv{"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                  std::to_string(broker.port())};
    argv.insert(argv.end(), {"-q", "1", "-t", topicFilter, "-t", READY_TOPIC, "-F", "%r|%t|%C|%p"});
    const std::vector<std::string> credentials = login(options);
    argv.insert(argv.end(), credentials.begin(), credentials.end());
    if (options.mqtt5) {
        argv.insert(argv.end(), {"-V", "5"});
    }
    if (!options.clientId.empty()) {
        argv.insert(argv.end(), {"-i", options.clientId});
    }
    // -c turns off clean sessions, which mosquitto_sub refuses without a client id, so the error
    // is raised here first.
    if (options.persistentSession) {
        if (options.clientId.empty()) {
            throw std::invalid_argument("a persistent session needs a client id");
        }
        argv.push_back("-c");
    }
    m_process.start(argv, m_dir.path() + "/messages", m_dir.path() + "/errors");
    // Each poll publishes another "ready", so the ready topic may appear several times in
    // messages(). Callers filter with messagesOn().
    const bool ready = waitUntil(
        [&] {
            std::vector<std::string> publish{
                "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                READY_TOPIC,     "-m", "ready"};
            publish.insert(publish.end(), credentials.begin(), credentials.end());
            // The publish result is ignored; a failed publish simply repeats on the next poll
            // until the 20-second limit.
            runCommand(publish, m_dir.path());
            return !messagesOn(READY_TOPIC).empty();
        },
        std::chrono::seconds(20));
    if (!ready) {
        throw std::runtime_error("subscriber did not come up: " + errors());
    }
}

MqttSubscriber::~MqttSubscriber() { m_process.stop(); }

// Each call reads and parses the whole file, including the ready-topic lines.
std::vector<ReceivedMessage> MqttSubscriber::messages() const {
    return parseMessages(readFile(m_dir.path() + "/messages"));
}

// Example: a file holding "a\nb" read from offset 0 parses only "a\n" and moves offset to 2. The
// next call starts at "b".
std::vector<ReceivedMessage> MqttSubscriber::messagesAfter(size_t& offset) const {
    std::ifstream in(m_dir.path() + "/messages", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream rest;
    rest << in.rdbuf();
    const std::string text = rest.str();
    // A line without its line break is still being written: it is read next time.
    const size_t end = text.rfind('\n');
    if (end == std::string::npos) {
        return {};
    }
    offset += end + 1;
    return parseMessages(text.substr(0, end + 1));
}

std::string MqttSubscriber::errors() const { return readFile(m_dir.path() + "/errors"); }

std::vector<ReceivedMessage> MqttSubscriber::messagesOn(const std::string& topic) const {
    std::vector<ReceivedMessage> selected;
    // messages() returns a temporary, so its elements can be moved out.
    for (auto& m : messages()) {
        if (m.topic == topic) {
            selected.push_back(std::move(m));
        }
    }
    return selected;
}

// Polls by re-reading the whole message file, so each poll costs time in proportion to everything
// received so far.
bool MqttSubscriber::waitForMessages(const std::string& topic, size_t count,
                                     std::chrono::seconds timeout) const {
    return waitUntil([&] { return messagesOn(topic).size() >= count; }, timeout);
}

}  // namespace testsupport
