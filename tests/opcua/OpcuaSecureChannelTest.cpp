// The transport and the secure channel against a scripted server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ScriptedUaServer.h"
#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/ExtensionObject.h"
#include "opcua/SecureChannel.h"
#include "opcua/ServiceHeaders.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

using namespace opcua;
using namespace std::chrono_literals;
using opcuatest::ScriptedConnection;
using opcuatest::ScriptedUaServer;

namespace {

constexpr auto GENEROUS = 30s;

ChannelSettings settings(std::chrono::milliseconds timeout = 2s) {
    ChannelSettings settings;
    settings.requestTimeout = timeout;
    return settings;
}

void openChannel(SecureChannel& channel, const ScriptedUaServer& server) {
    channel.open("127.0.0.1", static_cast<uint16_t>(server.port()), server.url());
}

// Hello, Acknowledge and the first OpenSecureChannel, as a well-behaved server does them.
void greet(ScriptedConnection& peer, uint32_t lifetimeMs = 600000) {
    peer.acknowledgeHello();
    peer.answerOpen(peer.readChunk(), lifetimeMs);
}

std::string typed(uint32_t typeId, std::string_view body) {
    BinaryWriter writer;
    encode(writer, NodeId(0, typeId));
    writer.writeBytes(body);
    return writer.take();
}

// Reads the chunks of one request up to its final chunk and joins their bodies.
std::string readRequest(ScriptedConnection& peer, SecureChunk& last,
                        std::size_t* chunks = nullptr) {
    std::string body;
    do {
        last = peer.readChunk();
        body += last.body;
        if (chunks) ++*chunks;
    } while (last.chunkType != CHUNK_FINAL);
    return body;
}

bool isRenewal(const SecureChunk& chunk) {
    BinaryReader reader(chunk.body);
    decodeNodeId(reader);  // type id
    decodeNodeId(reader);  // authentication token
    reader.readInt64();    // timestamp
    reader.readUInt32();   // request handle
    reader.readUInt32();   // return diagnostics
    reader.readString();   // audit entry id
    reader.readUInt32();   // timeout hint
    decodeExtensionObject(reader);
    reader.readUInt32();  // client protocol version
    return reader.readUInt32() == 1;
}

TEST(OpcuaSecureChannelTest, TransportFailuresWhileOpeningAreDisconnectErrors) {
    struct Case {
        const char* name;
        ScriptedUaServer::Script script;
        uint32_t expected;
    };
    const Case cases[] = {
        {"error message instead of acknowledge",
         [](ScriptedConnection& peer) {
             peer.readMessage();
             BinaryWriter error;
             error.writeBytes("ERRF");
             error.writeUInt32(0);
             error.writeUInt32(status::BadTcpEndpointUrlInvalid);
             error.writeString("no such endpoint");
             error.patchUInt32(4, static_cast<uint32_t>(error.size()));
             peer.send(error.bytes());
             peer.readMessage();
         },
         status::BadTcpEndpointUrlInvalid},
        {"silent server", [](ScriptedConnection& peer) { peer.readMessage(), peer.readMessage(); },
         status::BadTimeout},
        {"connection closed after hello",
         [](ScriptedConnection& peer) {
             peer.readMessage();
             peer.close();
         },
         status::BadConnectionClosed},
        {"acknowledge with buffers below the minimum",
         [](ScriptedConnection& peer) {
             peer.acknowledgeHello(1024, 1024);
             peer.readMessage();
         },
         status::BadTcpInternalError},
        {"chunk larger than the negotiated buffer",
         [](ScriptedConnection& peer) {
             peer.acknowledgeHello();
             peer.readChunk();
             BinaryWriter huge;
             huge.writeBytes("OPNF");
             huge.writeUInt32(1u << 30);
             huge.writeUInt32(7);
             peer.send(huge.bytes());
             peer.readMessage();
         },
         status::BadTcpMessageTooLarge},
        {"unknown message type",
         [](ScriptedConnection& peer) {
             peer.acknowledgeHello();
             peer.readChunk();
             BinaryWriter odd;
             odd.writeBytes("XYZF");
             odd.writeUInt32(24);
             odd.writeBytes(std::string(16, '\0'));
             peer.send(odd.bytes());
             peer.readMessage();
         },
         status::BadTcpMessageTypeInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaServer server(c.script);
        SecureChannel channel(settings(500ms));
        auto opening = std::async(std::launch::async, [&] { openChannel(channel, server); });
        ASSERT_EQ(opening.wait_for(GENEROUS), std::future_status::ready);
        try {
            opening.get();
            FAIL() << "channel opened";
        } catch (const DisconnectError& error) {
            EXPECT_EQ(error.code(), c.expected) << error.what();
        }
        EXPECT_FALSE(channel.isOpen());
    }
}

TEST(OpcuaSecureChannelTest, LargeMessagesAreChunkedBothWays) {
    const std::string payload = [] {
        std::string bytes(20000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        return bytes;
    }();
    std::size_t requestChunks = 0;
    std::string received;
    ScriptedUaServer server([&](ScriptedConnection& peer) {
        // The server takes chunks of at most 8192 bytes.
        peer.acknowledgeHello(8192, 65536);
        peer.answerOpen(peer.readChunk());
        SecureChunk last;
        received = readRequest(peer, last, &requestChunks);
        const std::string answer = typed(typeids::ReadResponse, payload);
        peer.sendChunk(last.requestId, answer.substr(0, 5000), CHUNK_INTERMEDIATE);
        peer.sendChunk(last.requestId, answer.substr(5000, 9000), CHUNK_INTERMEDIATE);
        peer.sendChunk(last.requestId, answer.substr(14000), CHUNK_FINAL);
        peer.readMessage();
    });
    SecureChannel channel(settings());
    openChannel(channel, server);

    const auto response = channel.request(typeids::ReadRequest, payload);

    EXPECT_EQ(response.typeId, typeids::ReadResponse);
    EXPECT_EQ(response.body, payload);
    channel.close();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(requestChunks, 3u);
    EXPECT_EQ(received, typed(typeids::ReadRequest, payload));
}

TEST(OpcuaSecureChannelTest, FailedResponsesSpoilOnlyTheirOwnRequest) {
    struct Case {
        const char* name;
        TransportLimits limits;
        std::function<void(ScriptedConnection&, const SecureChunk&)> failResponse;
        uint32_t expected;
    };
    TransportLimits small;
    small.maxMessageSize = 10000;
    const Case cases[] = {
        {"aborted after a first chunk",
         {},
         [](ScriptedConnection& peer, const SecureChunk& request) {
             peer.sendResponse(request, typeids::ReadResponse, "partial", CHUNK_INTERMEDIATE);
             BinaryWriter abort;
             abort.writeUInt32(status::BadTooManyOperations);
             abort.writeString("too much");
             peer.sendChunk(request.requestId, abort.bytes(), CHUNK_ABORT);
         },
         status::BadTooManyOperations},
        {"larger than the client accepts", small,
         [](ScriptedConnection& peer, const SecureChunk& request) {
             const std::string part(6000, 'x');
             peer.sendChunk(request.requestId, typed(typeids::ReadResponse, part),
                            CHUNK_INTERMEDIATE);
             peer.sendChunk(request.requestId, part, CHUNK_INTERMEDIATE);
             peer.sendChunk(request.requestId, part, CHUNK_FINAL);
         },
         status::BadResponseTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaServer server([&](ScriptedConnection& peer) {
            greet(peer);
            c.failResponse(peer, peer.readChunk());
            const SecureChunk second = peer.readChunk();
            peer.sendResponse(second, typeids::ReadResponse, "fine");
            peer.readMessage();
        });
        ChannelSettings channelSettings = settings();
        channelSettings.limits = c.limits;
        SecureChannel channel(channelSettings);
        openChannel(channel, server);

        try {
            channel.request(typeids::ReadRequest, "first");
            FAIL() << "failed response accepted";
        } catch (const DisconnectError& error) {
            FAIL() << "connection given up: " << error.what();
        } catch (const StatusCodeError& error) {
            EXPECT_EQ(error.code(), c.expected);
        }
        EXPECT_TRUE(channel.isOpen());
        EXPECT_EQ(channel.request(typeids::ReadRequest, "second").body, "fine");
    }
}

TEST(OpcuaSecureChannelTest, ServiceFaultsTellLostSessionsFromFailedRequests) {
    struct Case {
        uint32_t code;
        bool disconnect;
    };
    const Case cases[] = {
        {status::BadSessionIdInvalid, true},       {status::BadSessionClosed, true},
        {status::BadSecureChannelIdInvalid, true}, {status::BadTooManyOperations, false},
        {status::BadNodeIdUnknown, false},         {status::BadUserAccessDenied, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(status::name(c.code));
        ScriptedUaServer server([&](ScriptedConnection& peer) {
            greet(peer);
            ResponseHeader header;
            header.serviceResult = StatusCode{c.code};
            BinaryWriter fault;
            encode(fault, header);
            peer.sendResponse(peer.readChunk(), typeids::ServiceFault, fault.bytes());
            peer.readMessage();
        });
        SecureChannel channel(settings());
        openChannel(channel, server);
        try {
            channel.request(typeids::ReadRequest, "body");
            FAIL() << "fault not raised";
        } catch (const DisconnectError& error) {
            EXPECT_TRUE(c.disconnect) << error.what();
            EXPECT_EQ(error.code(), c.code);
        } catch (const StatusCodeError& error) {
            EXPECT_FALSE(c.disconnect) << error.what();
            EXPECT_EQ(error.code(), c.code);
        }
    }
}

TEST(OpcuaSecureChannelTest, ChunksOutOfSequenceOrOfAnotherChannelBreakTheChannel) {
    struct Case {
        const char* name;
        std::function<void(ScriptedConnection&)> spoil;
        uint32_t expected;
    };
    const Case cases[] = {
        {"sequence number skipped", [](ScriptedConnection& peer) { peer.sequenceNumber += 3; },
         status::BadSequenceNumberInvalid},
        {"other channel id", [](ScriptedConnection& peer) { peer.channelId = 99; },
         status::BadSecureChannelIdInvalid},
        {"unknown token", [](ScriptedConnection& peer) { peer.tokenId = 1234; },
         status::BadSecureChannelTokenUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaServer server([&](ScriptedConnection& peer) {
            greet(peer);
            const SecureChunk request = peer.readChunk();
            c.spoil(peer);
            peer.sendResponse(request, typeids::ReadResponse, "late");
            peer.readMessage();
        });
        SecureChannel channel(settings());
        openChannel(channel, server);
        try {
            channel.request(typeids::ReadRequest, "body");
            FAIL() << "spoilt chunk accepted";
        } catch (const DisconnectError& error) {
            EXPECT_EQ(error.code(), c.expected) << error.what();
        }
        EXPECT_FALSE(channel.isOpen());
    }
}

TEST(OpcuaSecureChannelTest, CloseSendsCloseSecureChannel) {
    std::string closing;
    ScriptedUaServer server([&](ScriptedConnection& peer) {
        greet(peer);
        closing = peer.readChunk().messageType;
    });
    SecureChannel channel(settings());
    openChannel(channel, server);
    channel.close();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(closing, "CLO");
    EXPECT_FALSE(channel.isOpen());
}

TEST(OpcuaSecureChannelTest, TokenIsRenewedBeforeItExpiresAndTheNewTokenIsUsed) {
    bool renewal = false;
    uint32_t tokenOfNextRequest = 0;
    std::promise<void> renewed;
    ScriptedUaServer server([&](ScriptedConnection& peer) {
        greet(peer, 400);
        const SecureChunk renew = peer.readChunk();
        renewal = renew.messageType == "OPN" && isRenewal(renew);
        peer.answerOpen(renew, 600000);
        renewed.set_value();
        const SecureChunk next = peer.readChunk();
        tokenOfNextRequest = next.tokenId;
        peer.sendResponse(next, typeids::ReadResponse, "ok");
        peer.readMessage();
    });
    SecureChannel channel(settings());
    openChannel(channel, server);
    ASSERT_EQ(renewed.get_future().wait_for(GENEROUS), std::future_status::ready);
    // The renewal's response may still be on its way to the client.
    for (int i = 0; i < 1000 && channel.renewals() == 0; ++i) std::this_thread::sleep_for(10ms);

    EXPECT_EQ(channel.request(typeids::ReadRequest, "after renewal").body, "ok");
    channel.close();
    EXPECT_EQ(server.finish(), "");
    EXPECT_TRUE(renewal);
    EXPECT_EQ(channel.renewals(), 1u);
    EXPECT_EQ(tokenOfNextRequest, 2u);
}

TEST(OpcuaSecureChannelTest, StopRenewalAbandonsARenewalTheServerDoesNotAnswer) {
    std::promise<void> renewalArrived;
    ScriptedUaServer server([&](ScriptedConnection& peer) {
        greet(peer, 200);
        peer.readChunk();
        renewalArrived.set_value();
        peer.readMessage();  // never answers; returns when the client goes
    });
    // Without the interruption the stop would wait for this timeout.
    SecureChannel channel(settings(std::chrono::hours(1)));
    openChannel(channel, server);
    ASSERT_EQ(renewalArrived.get_future().wait_for(GENEROUS), std::future_status::ready);

    auto stopping = std::async(std::launch::async, [&] { channel.stopRenewal(); });
    ASSERT_EQ(stopping.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_EQ(channel.renewals(), 0u);
}

TEST(OpcuaSecureChannelTest, RefusedRenewalIsTriedAgainAndTheChannelLivesOn) {
    std::promise<void> renewed;
    int renewalsSeen = 0;
    ScriptedUaServer server([&](ScriptedConnection& peer) {
        greet(peer, 400);
        const SecureChunk refused = peer.readChunk();
        ++renewalsSeen;
        BinaryWriter fault;
        ResponseHeader header;
        header.requestHandle = 1;
        header.serviceResult = StatusCode{status::BadTcpInternalError};
        encode(fault, header);
        peer.sendResponse(refused, typeids::ServiceFault, fault.bytes());
        const SecureChunk retried = peer.readChunk();
        renewalsSeen += retried.messageType == "OPN" && isRenewal(retried) ? 1 : 0;
        peer.answerOpen(retried, 600000);
        renewed.set_value();
        peer.readMessage();
    });
    SecureChannel channel(settings());
    openChannel(channel, server);
    ASSERT_EQ(renewed.get_future().wait_for(GENEROUS), std::future_status::ready);
    for (int i = 0; i < 1000 && channel.renewals() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(channel.renewals(), 1u);
    EXPECT_TRUE(channel.isOpen());
    channel.close();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(renewalsSeen, 2);
}

}  // namespace
