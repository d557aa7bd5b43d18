#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace opcuatest {

// A TCP relay on a free port of 127.0.0.1 in front of a UA TCP server, one connection at a time
// (a new one replaces the last). On request it flips one byte in the middle of the next MSG chunk
// the server sends, as an attacker on the path would.
class TamperingProxy {
  public:
    explicit TamperingProxy(int serverPort);
    ~TamperingProxy();
    TamperingProxy(const TamperingProxy&) = delete;
    TamperingProxy& operator=(const TamperingProxy&) = delete;

    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }
    // The next MSG chunk from the server reaches the client with one byte flipped.
    void tamperWithNextMessage() { m_armed = true; }
    // Chunks tampered with so far.
    int tampered() const { return m_tampered.load(); }

  private:
    void run();

    int m_serverPort;
    int m_listener = -1;
    int m_wake = -1;  // eventfd: wakes the relay thread to stop
    int m_port = 0;
    std::atomic<bool> m_armed{false};
    std::atomic<int> m_tampered{0};
    std::thread m_thread;
};

}  // namespace opcuatest
