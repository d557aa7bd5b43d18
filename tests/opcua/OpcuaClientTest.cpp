// The client against a real, foreign server: node-opcua (tests/opcua/peer/server.js).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "NodeOpcuaPeer.h"
#include "opcua/Certificate.h"
#include "opcua/Client.h"
#include "opcua/ReadMessages.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

using namespace opcua;
using namespace std::chrono_literals;

namespace {

const std::string USER = "operator";
const std::string PASSWORD = "Secret-42";
constexpr int BENCH_DOUBLES = 1000;
constexpr uint32_t SERVER_MAX_NODES_PER_READ = 100;

// Long enough for any machine; the tests never claim that something is fast.
constexpr auto GENEROUS = 60s;

const CertificateAndKey& clientCertificate() {
    static const CertificateAndKey certificate = [] {
        CertificateOptions options;
        options.subject = {"C=DE", "O=Vantrel", "CN=vantrel-test@localhost"};
        options.subjectAltNames = {"DNS:127.0.0.1", "URI:urn:unconfigured:application"};
        return createCertificate(options);
    }();
    return certificate;
}

NodeId machine(const std::string& name) { return NodeId(2, "Machine." + name); }

class OpcuaClientTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(opcuatest::NodeOpcuaPeer::available())
            << "node-opcua peer not installed: run scripts/install-opcua-peer.sh";
        m_peer.start();
    }

  public:
    static ClientConfig configFor(std::chrono::milliseconds timeout) { return config(timeout); }

  protected:
    static ClientConfig config(std::chrono::milliseconds timeout = 5s,
                               uint32_t lifetimeMs = 600000) {
        ClientConfig config;
        config.certificate = clientCertificate().certificate;
        config.privateKey = clientCertificate().privateKey;
        config.requestTimeout = timeout;
        config.channelLifetimeMs = lifetimeMs;
        return config;
    }

    // Sessions the server holds, as it reports them to a fresh anonymous session (which counts).
    uint32_t openSessionsBesidesOwn() {
        Client observer(config());
        observer.connect(m_peer.url());
        const DataValue count = observer.readValue(NodeId(2, "Peer.SessionCount"));
        observer.disconnect();
        return *count.value.get<uint32_t>() - 1;
    }

    opcuatest::NodeOpcuaPeer m_peer{{"--user", USER + ":" + PASSWORD, "--max-nodes-per-read",
                                     std::to_string(SERVER_MAX_NODES_PER_READ), "--doubles",
                                     std::to_string(BENCH_DOUBLES)}};
};

TEST_F(OpcuaClientTest, ReadsScalarsOfEachKindAndAnArrayInOneRequest) {
    Client client(config());
    client.connect(m_peer.url());
    const uint64_t before = client.requestsSent();

    const auto values = client.read({machine("Speed"), machine("Count"), machine("Running"),
                                     machine("Name"), machine("Started"), machine("Temperatures")});

    EXPECT_EQ(client.requestsSent() - before, 1u);
    ASSERT_EQ(values.size(), 6u);
    for (const auto& value : values) EXPECT_TRUE(value.status.isGood());
    EXPECT_EQ(values[0].value.type(), BuiltinType::Double);
    EXPECT_EQ(*values[0].value.get<double>(), 12.5);
    EXPECT_EQ(values[1].value.type(), BuiltinType::Int32);
    EXPECT_EQ(*values[1].value.get<int32_t>(), -42);
    EXPECT_EQ(values[2].value.type(), BuiltinType::Boolean);
    EXPECT_EQ(values[2].value.toDouble(), 1.0);
    EXPECT_EQ(values[3].value.type(), BuiltinType::String);
    EXPECT_EQ(*values[3].value.get<std::string>(), "Press 4");
    EXPECT_EQ(values[4].value.type(), BuiltinType::DateTime);
    EXPECT_EQ(values[4].value.get<DateTime>()->toUnixMillis(),
              1704164645000);  // 2024-01-02 03:04:05Z
    EXPECT_FALSE(values[4].value.toDouble().has_value());

    const Variant& array = values[5].value;
    EXPECT_EQ(array.type(), BuiltinType::Double);
    EXPECT_TRUE(array.isArray());
    EXPECT_FALSE(array.toDouble().has_value());
    ASSERT_EQ(array.elements().size(), 3u);
    EXPECT_EQ(std::get<double>(array.elements()[2]), 22.25);
    client.disconnect();
}

TEST_F(OpcuaClientTest, UnknownNodeIsBadForThatNodeOnly) {
    Client client(config());
    client.connect(m_peer.url());

    const auto values =
        client.read({machine("Speed"), machine("NoSuchVariable"), machine("Count")});

    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(*values[0].value.get<double>(), 12.5);
    EXPECT_EQ(values[1].status.code, status::BadNodeIdUnknown);
    EXPECT_TRUE(values[1].value.isEmpty());
    EXPECT_EQ(*values[2].value.get<int32_t>(), -42);

    // Alone, the bad node is an error of that node, not a lost connection.
    try {
        client.readValue(machine("NoSuchVariable"));
        FAIL() << "no error for an unknown node";
    } catch (const DisconnectError& error) {
        FAIL() << "unknown node taken for a disconnect: " << error.what();
    } catch (const StatusCodeError& error) {
        EXPECT_EQ(error.code(), status::BadNodeIdUnknown);
    }
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5);
}

TEST_F(OpcuaClientTest, UserNameLoginSucceedsOnlyWithTheRightPassword) {
    // The None endpoint of node-opcua takes user names only under Basic256Sha256, so a
    // successful login also proves the RSA-OAEP encryption of the password.
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"right password", USER, PASSWORD, true},
        {"wrong password", USER, "secret-42", false},
        {"unknown user", "intruder", PASSWORD, false},
        {"empty password", USER, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(config());
        if (c.accepted) {
            client.connect(m_peer.url(), c.user, c.password);
            EXPECT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5);
            client.disconnect();
            continue;
        }
        try {
            client.connect(m_peer.url(), c.user, c.password);
            FAIL() << "login accepted";
        } catch (const DisconnectError& error) {
            FAIL() << "rejected login taken for a disconnect: " << error.what();
        } catch (const StatusCodeError& error) {
            EXPECT_TRUE(error.code() == status::BadUserAccessDenied ||
                        error.code() == status::BadIdentityTokenRejected ||
                        error.code() == status::BadIdentityTokenInvalid)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("ActivateSession"), std::string::npos);
        }
        EXPECT_FALSE(client.isConnected());
    }
    // The sessions of the rejected logins were closed, not left to time out.
    EXPECT_EQ(openSessionsBesidesOwn(), 0u);
}

TEST_F(OpcuaClientTest, ThousandNodesAreReadInChunksOfTheServersMaxNodesPerRead) {
    Client client(config());
    client.connect(m_peer.url());
    EXPECT_EQ(client.maxNodesPerRead(), SERVER_MAX_NODES_PER_READ);
    std::vector<NodeId> nodes;
    for (int i = 0; i < BENCH_DOUBLES; ++i) {
        nodes.emplace_back(2, "Bench.Double." + std::to_string(i));
    }
    const uint64_t before = client.requestsSent();

    const auto values = client.read(nodes);

    EXPECT_EQ(client.requestsSent() - before, BENCH_DOUBLES / SERVER_MAX_NODES_PER_READ);
    ASSERT_EQ(values.size(), nodes.size());
    for (int i = 0; i < BENCH_DOUBLES; ++i) {
        ASSERT_EQ(values[static_cast<std::size_t>(i)].value.toDouble(), i / 2.0) << "node " << i;
    }
}

TEST_F(OpcuaClientTest, AStartedReadKeepsItsAnswerAcrossOtherRequestsAndARenewal) {
    // A channel renewed every 2.25 s: the renewal comes from the background thread while the
    // started read waits.
    Client client(config(5s, 3000));
    client.connect(m_peer.url());
    const ReadList nodes(std::vector<NodeId>{machine("Speed"), machine("Count")});
    const uint64_t renewals = client.channelRenewals();

    ASSERT_TRUE(client.startRead(nodes));
    EXPECT_THROW(client.startRead(nodes), StatusCodeError);  // one at a time
    // Another request between start and finish gets its own answer...
    EXPECT_EQ(*client.readValue(machine("Name")).value.get<std::string>(), "Press 4");
    const auto renewed = std::chrono::steady_clock::now() + GENEROUS;
    while (client.channelRenewals() == renewals && std::chrono::steady_clock::now() < renewed) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(client.channelRenewals(), renewals);
    // ...and the started read still gets its own.
    const auto values = client.finishRead();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(*values[0].value.get<double>(), 12.5);
    EXPECT_EQ(*values[1].value.get<int32_t>(), -42);

    // The usual rhythm: the answer is there before it is asked for.
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_TRUE(client.startRead(nodes));
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(*client.finishRead()[1].value.get<int32_t>(), -42) << cycle;
    }
    EXPECT_THROW(client.finishRead(), StatusCodeError);  // nothing started
    client.disconnect();
}

TEST_F(OpcuaClientTest, AStartedReadEndsWithTheConnectionAndNeedsOneRequest) {
    Client client(config());
    client.connect(m_peer.url());
    const ReadList one(std::vector<NodeId>{machine("Speed")});

    // A disconnect, or a new connection, takes the started read with it.
    ASSERT_TRUE(client.startRead(one));
    client.disconnect();
    EXPECT_THROW(client.finishRead(), DisconnectError);
    client.connect(m_peer.url());
    ASSERT_TRUE(client.startRead(one));
    client.connect(m_peer.url());
    EXPECT_THROW(client.finishRead(), DisconnectError);
    ASSERT_TRUE(client.startRead(one));
    EXPECT_EQ(*client.finishRead()[0].value.get<double>(), 12.5);

    // More nodes than the server takes in one Read: nothing is sent, read() splits them.
    std::vector<NodeId> many;
    for (uint32_t i = 0; i <= SERVER_MAX_NODES_PER_READ; ++i) {
        many.emplace_back(2, "Bench.Double." + std::to_string(i));
    }
    const ReadList manyNodes(many);
    const uint64_t before = client.requestsSent();
    EXPECT_FALSE(client.startRead(manyNodes));
    EXPECT_EQ(client.requestsSent(), before);
    EXPECT_THROW(client.finishRead(), StatusCodeError);

    // A server gone between start and finish.
    ASSERT_TRUE(client.startRead(one));
    m_peer.kill();
    EXPECT_THROW(client.finishRead(), DisconnectError);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(OpcuaClientTest, ConnectReadDisconnectCyclesLeaveNoSessionBehind) {
    Client client(config());
    for (int cycle = 0; cycle < 20; ++cycle) {
        client.connect(m_peer.url());
        ASSERT_EQ(*client.readValue(machine("Count")).value.get<int32_t>(), -42) << cycle;
        client.disconnect();
        EXPECT_FALSE(client.isConnected());
        EXPECT_THROW(client.read({machine("Count")}), DisconnectError);
    }
    EXPECT_EQ(openSessionsBesidesOwn(), 0u);
}

TEST_F(OpcuaClientTest, ShortLivedChannelIsRenewedThroughAReadLoop) {
    Client client(config(5s, 3000));
    client.connect(m_peer.url());
    EXPECT_EQ(client.channelLifetimeMs(), 3000u);

    const auto end = std::chrono::steady_clock::now() + 20s;
    int reads = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5) << reads;
        ++reads;
        std::this_thread::sleep_for(250ms);
    }
    // 20 s at a renewal every 2.25 s; a few less if the machine is slow.
    EXPECT_GE(client.channelRenewals(), 5u);
    client.disconnect();
}

TEST_F(OpcuaClientTest, KilledServerGivesDisconnectErrorAndARestartedOneIsReachedAgain) {
    Client client(config(3s));
    client.connect(m_peer.url());
    m_peer.kill();

    auto reading = std::async(std::launch::async, [&] { client.readValue(machine("Speed")); });
    ASSERT_EQ(reading.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_THROW(reading.get(), DisconnectError);
    client.disconnect();

    EXPECT_THROW(client.connect(m_peer.url()), DisconnectError);  // nobody listening

    m_peer.start();
    client.connect(m_peer.url());
    EXPECT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5);
}

TEST_F(OpcuaClientTest, SilentServerGivesTimeoutAsDisconnectError) {
    Client client(config(1s));
    client.connect(m_peer.url());
    m_peer.pause();

    auto reading = std::async(std::launch::async, [&] { client.readValue(machine("Speed")); });
    const bool ended = reading.wait_for(GENEROUS) == std::future_status::ready;
    m_peer.resume();
    ASSERT_TRUE(ended);
    try {
        reading.get();
        FAIL() << "read from a stopped server succeeded";
    } catch (const DisconnectError& error) {
        EXPECT_EQ(error.code(), status::BadTimeout);
    }
    EXPECT_FALSE(client.isConnected());

    client.disconnect();
    client.connect(m_peer.url());
    EXPECT_EQ(*client.readValue(machine("Count")).value.get<int32_t>(), -42);
}

TEST_F(OpcuaClientTest, PausedServerRoundsReuseTheOneSession) {
    Client client(config(1s));
    client.connect(m_peer.url());
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        m_peer.pause();
        EXPECT_THROW(client.readValue(machine("Speed")), DisconnectError);
        m_peer.resume();
        client.disconnect();
        client.connect(m_peer.url());
        EXPECT_EQ(*client.readValue(machine("Count")).value.get<int32_t>(), -42);
        ASSERT_LE(openSessionsBesidesOwn(), 1u);
    }
    EXPECT_EQ(client.sessionsCreated(), 1u);
    EXPECT_EQ(client.sessionsReactivated(), 10u);
    client.disconnect();
    EXPECT_EQ(openSessionsBesidesOwn(), 0u);
}

TEST_F(OpcuaClientTest, RestartedServerGetsANewSessionAfterTheOldOneIsRefused) {
    Client client(config(2s));
    client.connect(m_peer.url(), USER, PASSWORD);
    m_peer.kill();
    EXPECT_THROW(client.readValue(machine("Speed")), DisconnectError);
    client.disconnect();
    m_peer.start();
    client.connect(m_peer.url(), USER, PASSWORD);
    EXPECT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5);
    EXPECT_EQ(client.sessionsCreated(), 2u);
    EXPECT_EQ(openSessionsBesidesOwn(), 1u);
}

TEST_F(OpcuaClientTest, LostChannelWithAUserNameSessionIsTakenOverOnTheNextConnect) {
    Client client(config(1s));
    client.connect(m_peer.url(), USER, PASSWORD);
    m_peer.pause();
    EXPECT_THROW(client.readValue(machine("Speed")), DisconnectError);
    m_peer.resume();
    client.disconnect();
    client.connect(m_peer.url(), USER, PASSWORD);
    EXPECT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5);
    EXPECT_EQ(client.sessionsReactivated(), 1u);
    EXPECT_EQ(openSessionsBesidesOwn(), 1u);
}

TEST_F(OpcuaClientTest, StopAndDisconnectFromAnotherThreadEndABlockedReadAtOnce) {
    // A timeout far beyond the test's waits: only the interruption can end the read in time.
    for (const bool viaStop : {false, true}) {
        SCOPED_TRACE(viaStop ? "stop" : "disconnect");
        Client client(config(120s));
        client.connect(m_peer.url());
        m_peer.pause();
        auto reading = std::async(std::launch::async, [&] { client.readValue(machine("Speed")); });
        std::this_thread::sleep_for(200ms);
        auto ending = std::async(std::launch::async, [&] {
            if (viaStop) client.stop();
            client.disconnect();
        });
        const bool ended = reading.wait_for(GENEROUS) == std::future_status::ready &&
                           ending.wait_for(GENEROUS) == std::future_status::ready;
        m_peer.resume();
        ASSERT_TRUE(ended);
        EXPECT_THROW(reading.get(), DisconnectError);
        EXPECT_FALSE(client.isConnected());
        if (viaStop) {
            try {
                client.connect(m_peer.url());
                FAIL() << "connected after stop";
            } catch (const StatusCodeError& error) {
                EXPECT_EQ(error.code(), status::BadShutdown);
            }
        } else {
            client.connect(m_peer.url());
            EXPECT_EQ(*client.readValue(machine("Count")).value.get<int32_t>(), -42);
        }
    }
    EXPECT_LE(openSessionsBesidesOwn(), 1u);
}

// Peers with other settings than the fixture's.
opcuatest::NodeOpcuaPeer& startedPeer(opcuatest::NodeOpcuaPeer& peer) {
    EXPECT_TRUE(opcuatest::NodeOpcuaPeer::available())
        << "node-opcua peer not installed: run scripts/install-opcua-peer.sh";
    peer.start();
    return peer;
}

TEST(OpcuaClientSessionTimeoutTest, IdleSessionIsKeptAliveAndAnExpiredOneIsADisconnect) {
    opcuatest::NodeOpcuaPeer peer({"--max-session-timeout", "2000"});
    startedPeer(peer);
    Client client(OpcuaClientTest::configFor(5s));
    client.connect(peer.url());
    EXPECT_EQ(client.sessionTimeoutMs(), 2000);

    // Idle for more than twice the timeout: the keep-alive reads hold the session.
    std::this_thread::sleep_for(5s);
    EXPECT_GE(client.keepAlives(), 2u);
    EXPECT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5);

    // Without them the server drops it, and the service fault counts as a lost connection.
    client.stop();
    std::this_thread::sleep_for(5s);
    EXPECT_THROW(client.readValue(machine("Speed")), DisconnectError);
    EXPECT_FALSE(client.isConnected());
}

TEST(OpcuaClientChunkingTest, ChunkSizeLearnedFromBadTooManyOperationsIsKept) {
    opcuatest::NodeOpcuaPeer peer(
        {"--max-nodes-per-read", "64", "--hide-max-nodes-per-read", "1", "--doubles", "1000"});
    startedPeer(peer);
    Client client(OpcuaClientTest::configFor(5s));
    client.connect(peer.url());
    EXPECT_EQ(client.maxNodesPerRead(), 0u);  // not announced
    std::vector<NodeId> nodes;
    for (int i = 0; i < 1000; ++i) nodes.emplace_back(2, "Bench.Double." + std::to_string(i));
    const ReadList list(nodes);

    const auto first = client.read(list);
    ASSERT_EQ(first.size(), 1000u);
    // Halving from 1000 settles at 62 nodes a request: 17 requests from then on.
    for (int call = 0; call < 3; ++call) {
        const uint64_t before = client.requestsSent();
        const auto values = client.read(list);
        EXPECT_EQ(client.requestsSent() - before, 17u) << call;
        ASSERT_EQ(values.size(), 1000u);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(values[static_cast<std::size_t>(i)].value.toDouble(), i / 2.0) << i;
        }
    }
}

TEST(OpcuaClientOversizedValueTest, ValueTooLargeToTakeIsABadStatusOfThatNodeOnly) {
    // 150000 Bytes: more elements than one array may hold here, and 150 kB on the wire.
    opcuatest::NodeOpcuaPeer peer({"--big-array", "150000"});
    startedPeer(peer);
    struct Case {
        const char* name;
        uint32_t maxMessageSize;
        uint32_t expected;
    };
    const Case cases[] = {
        {"array over the element limit", 16 * 1024 * 1024, status::BadEncodingLimitsExceeded},
        {"response over the size limit", 100 * 1000, status::BadResponseTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConfig settings = OpcuaClientTest::configFor(10s);
        settings.limits.maxMessageSize = c.maxMessageSize;
        Client client(settings);
        client.connect(peer.url());
        for (int cycle = 0; cycle < 2; ++cycle) {
            const auto values = client.read({machine("Speed"), machine("Big"), machine("Count")});
            ASSERT_EQ(values.size(), 3u);
            EXPECT_EQ(*values[0].value.get<double>(), 12.5);
            EXPECT_TRUE(values[1].status.isBad());
            EXPECT_EQ(values[1].status.code & 0xFFFF0000u, c.expected)
                << status::name(values[1].status.code);
            EXPECT_EQ(*values[2].value.get<int32_t>(), -42);
        }
        EXPECT_TRUE(client.isConnected());
    }
}

TEST(OpcuaClientWithoutServerTest, ReadBeforeConnectingIsADisconnectError) {
    Client client;
    EXPECT_FALSE(client.isConnected());
    EXPECT_THROW(client.read({machine("Speed")}), DisconnectError);
    EXPECT_THROW(client.readValue(machine("Speed")), DisconnectError);
    client.disconnect();  // harmless
}

}  // namespace
