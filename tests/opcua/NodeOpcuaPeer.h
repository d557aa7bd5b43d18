#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace opcuatest {

// The node-opcua test server (tests/opcua/peer/server.js) as a child process on a free port of
// 127.0.0.1, with its PKI in a temporary folder. Stopped by process id, at the latest when the
// object goes away.
class NodeOpcuaPeer {
  public:
    // Extra arguments for server.js, e.g. {"--max-nodes-per-read", "100"}.
    explicit NodeOpcuaPeer(std::vector<std::string> arguments = {});
    ~NodeOpcuaPeer();
    NodeOpcuaPeer(const NodeOpcuaPeer&) = delete;
    NodeOpcuaPeer& operator=(const NodeOpcuaPeer&) = delete;

    // False when node or the peer's packages are missing (scripts/install-opcua-peer.sh).
    static bool available();
    static std::string peerDirectory();

    // Starts the server and waits (up to a generous deadline) for it to accept connections.
    // Throws std::runtime_error if it does not come up. Keeps the port and PKI across restarts.
    void start();
    void kill();    // SIGKILL and reap
    void pause();   // SIGSTOP: the server keeps its sockets but answers nothing
    void resume();  // SIGCONT

    int port() const { return m_port; }
    // The peer's own certificate (DER), from its certificate folder once it runs.
    std::string certificate() const;
    // The client certificates the peer has accepted on secured channels (its trust list).
    std::vector<std::string> trustedClientCertificateFiles() const;
    std::string url() const;

  private:
    std::vector<std::string> m_arguments;
    testsupport::TempDir m_pki{"vantrel-opcua-pki"};
    int m_port;
    pid_t m_pid = -1;
};

}  // namespace opcuatest
