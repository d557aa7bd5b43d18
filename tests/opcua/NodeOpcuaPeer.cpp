/*
 * Runs the node-opcua test server as a child process and gives tests its url, certificate and
 * trust list. The port is chosen once at construction, and the PKI folder lives as long as the
 * object, so restarts through start() keep both. start() forks, execs node with server.js, logs to
 * the PKI folder and polls for the ready file that the script creates. kill, pause and resume then
 * signal the stored process id. The certificate and trust list are read from what the server wrote
 * into the PKI folder.
 */
#include "NodeOpcuaPeer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/Process.h"

namespace opcuatest {

namespace {

// node-opcua needs about 2 s, more on a loaded machine or under sanitizers.
constexpr auto START_DEADLINE = std::chrono::seconds(60);

}  // namespace

NodeOpcuaPeer::NodeOpcuaPeer(std::vector<std::string> arguments)
    : m_arguments(std::move(arguments)), m_port(testsupport::freeLoopbackPort()) {}

NodeOpcuaPeer::~NodeOpcuaPeer() { kill(); }

std::string NodeOpcuaPeer::peerDirectory() { return VANTREL_SOURCE_DIR "/tests/opcua/peer"; }

// Checks node through the shell and both package folders; no running peer is needed.
bool NodeOpcuaPeer::available() {
    if (std::system("node --version >/dev/null 2>&1") != 0) return false;
    return std::filesystem::exists(peerDirectory() + "/node_modules/node-opcua-server") &&
           std::filesystem::exists(peerDirectory() + "/node_modules/node-opcua-client");
}

std::string NodeOpcuaPeer::url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }

void NodeOpcuaPeer::start() {
    // Ends any earlier run, so a second start() restarts the server.
    kill();
    const std::string readyFile = m_pki.path() + "/ready";
    const std::string logFile = m_pki.path() + "/peer.log";
    // A ready file left by an earlier run would otherwise end the wait at once.
    std::filesystem::remove(readyFile);
    std::vector<std::string> words = {"node",         peerDirectory() + "/server.js",
                                      "--port",       std::to_string(m_port),
                                      "--pki",        m_pki.path(),
                                      "--ready-file", readyFile};
    words.insert(words.end(), m_arguments.begin(), m_arguments.end());
    m_pid = ::fork();
    if (m_pid == 0) {
        // In the child, output is appended, so every run's output collects in one log; if opening
        // fails, the child keeps the parent's output.
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        // argv points into the child's own copy of words and ends with the null that execvp needs.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp("node", argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    while (!std::filesystem::exists(readyFile)) {
        // A child that has exited is reaped by this call, so m_pid is cleared and kill() will not
        // signal that number again.
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("node-opcua peer ended early: " +
                                     testsupport::readFile(logFile));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            throw std::runtime_error("node-opcua peer did not start: " +
                                     testsupport::readFile(logFile));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The blocking waitpid reaps the child; resetting m_pid makes repeated calls, including the
// destructor's, do nothing.
void NodeOpcuaPeer::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void NodeOpcuaPeer::pause() {
    if (m_pid > 0) ::kill(m_pid, SIGSTOP);
}

void NodeOpcuaPeer::resume() {
    if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

std::vector<std::string> NodeOpcuaPeer::trustedClientCertificateFiles() const {
    std::vector<std::string> files;
    const std::filesystem::path folder = m_pki.path() + "/server/trusted/certs";
    // Before the first start the folder may not exist, which gives an empty list.
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
}

}  // namespace opcuatest

namespace opcuatest {

std::string NodeOpcuaPeer::certificate() const {
    const std::string pem =
        testsupport::readFile(m_pki.path() + "/server/own/certs/certificate.pem");
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    const size_t from = pem.find(begin);
    const size_t to = pem.find(end);
    // Missing markers give an empty string; only the first certificate in the file is used.
    if (from == std::string::npos || to == std::string::npos) return "";
    std::string base64;
    for (size_t i = from + begin.size(); i < to; ++i) {
        if (!std::isspace(static_cast<unsigned char>(pem[i]))) base64 += pem[i];
    }
    // Three bytes for every four base64 characters, plus room to spare.
    std::string der(base64.size() * 3 / 4 + 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                       reinterpret_cast<const unsigned char*>(base64.data()),
                                       static_cast<int>(base64.size()));
    if (length < 0) return "";
    size_t padding = 0;
    // EVP_DecodeBlock counts padded positions as output bytes, so each trailing '=' is taken off:
    // a last group with two '=' reports three bytes, of which one is real.
    for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) ++padding;
    der.resize(static_cast<size_t>(length) - padding);
    return der;
}

}  // namespace opcuatest
