#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "opcua/MessageChunk.h"

namespace opcuatest {

// One accepted connection of a ScriptedUaServer, seen from the server side. Every wait ends after
// a generous deadline, so a test that goes wrong fails instead of hanging.
class ScriptedConnection {
  public:
    explicit ScriptedConnection(int socket) : m_socket(socket) {}

    // The next whole message (header included); empty when the client closed the connection.
    std::string readMessage();
    void send(std::string_view bytes);
    // Closes the connection as a crashing server would.
    void close();

    // Reads the Hello and answers with an Acknowledge announcing these buffer sizes.
    void acknowledgeHello(uint32_t receiveBufferSize = 65536, uint32_t sendBufferSize = 65536,
                          uint32_t maxMessageSize = 0);
    opcua::SecureChunk readChunk();
    // Answers an OpenSecureChannel request (issue or renew) with a new token.
    void answerOpen(const opcua::SecureChunk& request, uint32_t lifetimeMs = 600000);
    // Sends a response message: the type id, then body, in one chunk of the given type.
    void sendResponse(const opcua::SecureChunk& request, uint32_t typeId, std::string_view body,
                      char chunkType = opcua::CHUNK_FINAL);
    // Sends one MSG chunk of raw body bytes for the request.
    void sendChunk(uint32_t requestId, std::string_view body, char chunkType);

    uint32_t channelId = 7;
    uint32_t tokenId = 0;
    uint32_t sequenceNumber = 50;

  private:
    int m_socket;
};

// A UA TCP server on a free port of 127.0.0.1 that accepts one connection and plays a script on
// it in its own thread, for the failures a well-behaved server never shows.
class ScriptedUaServer {
  public:
    using Script = std::function<void(ScriptedConnection&)>;

    explicit ScriptedUaServer(Script script);
    ~ScriptedUaServer();
    ScriptedUaServer(const ScriptedUaServer&) = delete;
    ScriptedUaServer& operator=(const ScriptedUaServer&) = delete;

    int port() const { return m_port; }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }
    // Waits for the script to end (after the client went away, say) and reports what it threw.
    std::string finish();

  private:
    int m_listener = -1;
    int m_connection = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::string m_failure;
    std::thread m_thread;
};

}  // namespace opcuatest
