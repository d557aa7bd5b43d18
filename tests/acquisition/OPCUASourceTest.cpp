// The OPC UA source against the node-opcua test server (tests/opcua/peer/server.js).
#include "acquisition/OPCUASource.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "model/DataSample.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "opcua/NodeOpcuaPeer.h"
#include "status/StatusEngineRest.h"
#include "support/Process.h"
#include "support/ServiceLogText.h"
#include "support/SilentListener.h"
#include "support/TempDir.h"

namespace {

using testsupport::occurrences;

using testsupport::serviceLog;

// The steady clock's reading at a time in milliseconds.
Services::Clock::time_point clockAt(int64_t millis) {
    return Services::Clock::time_point(std::chrono::milliseconds(millis));
}

Json::Value node(const std::string& key, const std::string& path) {
    Json::Value value;
    value["key"] = key;
    value["path"] = path;
    value["type"] = "double";
    return value;
}

std::string nodeList(const std::vector<Json::Value>& nodes) {
    Json::Value list(Json::arrayValue);
    for (const auto& n : nodes) list.append(n);
    return list.toStyledString();
}

// One OPC source in a registry of its own, with its own self-diagnosis registry and a clock the
// test moves.
class OPCUASourceTest : public testing::Test {
  protected:
    std::unique_ptr<OPCUASource> makeSource(const std::string& address, const std::string& nodes,
                                            int rate = 10) {
        registry = std::make_unique<VantrelMetaInformation>(&diagnosis);
        registry->addSource("Press", address, "OPC", rate, nodes, 0, false);
        registry->addSourceDataDescription(
            std::make_shared<GenericDataDescription>(0, registry.get()), 0);
        auto source = std::make_unique<OPCUASource>(
            0, registry->getPointerToSourceDataDescription(0),
            OPCUAEnvironment{{registry.get(), &diagnosis, nullptr, [this] { return clockAt(now); }},
                             std::chrono::milliseconds(3000)});
        sample = DataSample(description().getNumberOfChannels());
        return source;
    }

    int read(OPCUASource& source) { return source.read(sample, 0, nullptr, nullptr); }

    bool active(int code) {
        return diagnosis.status().find("\"code\" : " + std::to_string(code) + ",") !=
               std::string::npos;
    }
    std::string messageOf(int code) {
        const std::string status = diagnosis.status();
        const auto at = status.find("\"code\" : " + std::to_string(code) + ",");
        if (at == std::string::npos) return "";
        const auto text = status.find("\"messageForUI\"", at);
        return status.substr(text, status.find('\n', text) - text);
    }

    GenericDataDescription& description() { return *registry->getSourceDataDescription(0); }

    void startPeer(std::vector<std::string> arguments = {}) {
        ASSERT_TRUE(opcuatest::NodeOpcuaPeer::available())
            << "node-opcua peer not installed: run scripts/install-opcua-peer.sh";
        peer = std::make_unique<opcuatest::NodeOpcuaPeer>(std::move(arguments));
        peer->start();
    }

    RuntimeTests diagnosis;
    std::unique_ptr<VantrelMetaInformation> registry;
    std::unique_ptr<opcuatest::NodeOpcuaPeer> peer;
    DataSample sample{0};
    int64_t now = 1000000;
};

TEST_F(OPCUASourceTest, NodeListDefaultsAndChannelAddresses) {
    Json::Value full = node("Speed", "ns=2;s=Machine.Speed");
    full["offset"] = 2.7;
    full["unit"] = "rpm";
    full["max"] = 250.0;
    Json::Value plain = node("Count", "Machine.Count");
    auto source = makeSource("opc.tcp://127.0.0.1:4840", nodeList({full, plain}));

    ASSERT_EQ(description().getNumberOfChannels(), 2);
    const ChannelDescription speed = description().getChannelAt(0);
    EXPECT_EQ(speed.getChannelKey(), "Speed");
    EXPECT_EQ(speed.getChannelAddress(), "Machine.Speed");  // stripped for the address only
    EXPECT_EQ(speed.getChannelDescription(), "ns=2;s=Machine.Speed");
    EXPECT_EQ(speed.getChannelOffset(), 2.0f);
    EXPECT_EQ(speed.getChannelMaxVal(), 250.0f);
    const ChannelDescription count = description().getChannelAt(1);
    EXPECT_EQ(count.getChannelAxis(), "%");
    EXPECT_EQ(count.getChannelMaxVal(), 10.0f);
    EXPECT_EQ(count.getChannelMinVal(), 0.0f);
    EXPECT_EQ(count.getChannelConversionFactor(), 1.0f);
    EXPECT_EQ(count.getChannelAddress(), "Machine.Count");
    EXPECT_EQ(count.getTerminalIdx(), 1);
    EXPECT_EQ(source->getTotalTerminalsCount(), 2);
    EXPECT_FALSE(active(diagnosis::OPC_NODE_LIST_INVALID));
    EXPECT_FALSE(active(diagnosis::OPC_NODE_LIST_NOT_JSON));
}

TEST_F(OPCUASourceTest, MalformedNodeListsAreReported) {
    struct Case {
        const char* name;
        std::string nodes;
        int code;
        int channels;
    };
    Json::Value wrongKind = node("Bad", "Machine.Speed");
    wrongKind["unit"] = Json::Value(Json::objectValue);
    const Case cases[] = {
        {"not JSON", "[{\"key\": ", diagnosis::OPC_NODE_LIST_NOT_JSON, 0},
        {"member of the wrong kind", nodeList({node("A", "Machine.Speed"), wrongKind}),
         diagnosis::OPC_NODE_LIST_INVALID, 1},
        {"path that starts like a node id but is none",
         nodeList({node("A", "Machine.Speed"), node("B", "ns=2;q=Machine.Count")}),
         diagnosis::OPC_NODE_LIST_INVALID, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diagnosis.clearAllSelfDiagnosisMessages();
        auto source = makeSource("opc.tcp://127.0.0.1:4840", c.nodes);
        EXPECT_TRUE(active(c.code));
        EXPECT_EQ(description().getNumberOfChannels(), c.channels);
    }
    EXPECT_NE(messageOf(diagnosis::OPC_NODE_LIST_INVALID).find("ns=2;q=Machine.Count"),
              std::string::npos);
}

TEST_F(OPCUASourceTest, AddressCredentialsAreTakenApartAndThePasswordNeverShown) {
    struct Case {
        const char* address;
        const char* user;
        std::size_t passwordLength;
        const char* addressPort;
        const char* shown;
        bool parseError;
    };
    const Case cases[] = {
        {"opc.tcp://127.0.0.1:4840", "", 0, "opc.tcp://127.0.0.1:4840", "opc.tcp://127.0.0.1:4840",
         false},
        {"opc.tcp://op:Pa55w0rd@127.0.0.1:4840", "op", 8, "opc.tcp://127.0.0.1:4840",
         "opc.tcp://op:***@127.0.0.1:4840", false},
        {"opc.tcp://op:pa/ss@127.0.0.1:4840", "op", 5, "opc.tcp://127.0.0.1:4840",
         "opc.tcp://op:***@127.0.0.1:4840", false},
        {"opc.tcp://op:p@ss:w@[::1]:4840", "op", 6, "opc.tcp://[::1]:4840",
         "opc.tcp://op:***@[::1]:4840", false},
        {"opc.tcp://op@127.0.0.1:4840", "op", 0, "opc.tcp://127.0.0.1:4840",
         "opc.tcp://op@127.0.0.1:4840", false},
        // Credentials need the scheme to connect, but are hidden all the same.
        {"op:Pa55w0rd@127.0.0.1:4840", "", 0, "", "op:***@127.0.0.1:4840", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        diagnosis.clearAllSelfDiagnosisMessages();
        auto source = makeSource(
            c.address, nodeList({node("A", "Machine.Speed"), node("B", "ns=2;s=Machine.Count")}));
        source->HWInit();
        EXPECT_EQ(source->userName().value_or(""), c.user);
        EXPECT_EQ(source->passwordLength(), c.passwordLength);
        EXPECT_EQ(source->addressPort(), c.addressPort);
        EXPECT_EQ(active(diagnosis::OPC_URL_PARSE_FAILED), c.parseError);
        Json::Value status;
        ASSERT_TRUE(Json::Reader().parse(source->status(), status));
        EXPECT_EQ(status["OPC Address"].asString(), c.shown);
        EXPECT_EQ(status["Source name"].asString(), "OPC Source");
        EXPECT_EQ(status["Entry[0]"].asString(), "Machine.Speed");
        EXPECT_EQ(status["Entry[1]"].asString(), "ns=2;s=Machine.Count");

        // The document of GET /api/status/all.
        StatusEngineRest engine(registry.get());
        engine.registerStatusProvider(source.get());
        Json::Value all;
        ASSERT_TRUE(Json::Reader().parse(engine.getAllStatus(), all));
        EXPECT_EQ(all[source->name()]["OPC Address"].asString(), c.shown);
        const std::string allText = all.toStyledString();  // "/" read back unescaped
        for (const char* password : {"Pa55w0rd", "pa/ss", "p@ss:w"}) {
            EXPECT_EQ(allText.find(password), std::string::npos) << password;
        }
    }
    const std::string log = serviceLog();
    for (const char* password : {"Pa55w0rd", "pa/ss", "p@ss:w"}) {
        EXPECT_EQ(log.find(password), std::string::npos) << password;
    }
    EXPECT_EQ(log.find("password of length"), std::string::npos);
    EXPECT_NE(log.find("Parsed OPC URL as user 'op', rawURL 'opc.tcp://[::1]:4840'"),
              std::string::npos);
}

TEST_F(OPCUASourceTest, UnreachableServerGivesMarkerSamplesAndOneAttemptEveryThreeSeconds) {
    const int port = testsupport::freeLoopbackPort();  // nobody listens
    auto source = makeSource("opc.tcp://127.0.0.1:" + std::to_string(port),
                             nodeList({node("A", "Machine.Speed"), node("B", "Machine.Count")}));
    source->HWInit();

    EXPECT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
    EXPECT_TRUE(active(diagnosis::OPC_CONNECT_FAILED));
    EXPECT_EQ(sample.getDoubleValue(0), OPCUASource::NOT_CONNECTED_VALUE);
    EXPECT_EQ(sample.getDoubleValue(1), OPCUASource::NOT_CONNECTED_VALUE);
    EXPECT_TRUE(source->lastReadWasPlaceholder());
    EXPECT_EQ(source->state(), OPCUASource::STATE_CONNECTION_WAS_NOT_OK_WAIT);

    for (int64_t step : {1000, 1000, 1000}) {  // up to exactly 3 s later: no attempt
        now += step;
        EXPECT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
        EXPECT_EQ(sample.getDoubleValue(0), OPCUASource::NOT_CONNECTED_VALUE);
        EXPECT_TRUE(source->lastReadWasPlaceholder());
    }
    EXPECT_EQ(source->failedAttempts(), 1u);
    now += 1;
    read(*source);  // the wait is over
    read(*source);  // the next attempt
    EXPECT_EQ(source->failedAttempts(), 2u);
}

TEST_F(OPCUASourceTest, AFailedConnectNamesSourceAddressAndReasonOnceAMinute) {
    // A server that takes the connection but never answers, then none at all: two reasons.
    auto silent = std::make_unique<testsupport::SilentListener>();
    const std::string address =
        "opc.tcp://operator:Hidden-7@127.0.0.1:" + std::to_string(silent->port());
    registry = std::make_unique<VantrelMetaInformation>(&diagnosis);
    registry->addSource("Press", address, "OPC", 10, nodeList({node("A", "Machine.Speed")}), 0,
                        false);
    registry->addSourceDataDescription(std::make_shared<GenericDataDescription>(0, registry.get()),
                                       0);
    OPCUASource source(
        0, registry->getPointerToSourceDataDescription(0),
        OPCUAEnvironment{{registry.get(), &diagnosis, nullptr, [this] { return clockAt(now); }},
                         std::chrono::milliseconds(200)});
    sample = DataSample(1);
    source.HWInit();
    const SourceCounters& counters = registry->counters(0);
    EXPECT_TRUE(counters.peerDisconnected.load()) << "not connected before the first attempt";
    const std::string shown = "opc.tcp://operator:***@127.0.0.1:" + std::to_string(silent->port());
    const std::string line =
        "Could not connect to OPC Server of source 'Press' (index 0) at " + shown;
    const std::string repeated = "(3 more attempts failed the same way since the last report)";
    const std::size_t before = occurrences(serviceLog(), line);
    const std::size_t repeatedBefore = occurrences(serviceLog(), repeated);
    const auto attempt = [&](int64_t after) {
        now += after;
        read(source);  // the wait is over
        read(source);  // the attempt
    };

    read(source);
    EXPECT_EQ(occurrences(serviceLog(), line), before + 1);
    attempt(20000);
    attempt(20000);
    attempt(19000);  // 59 s after the one logged: the same reason is not logged again
    EXPECT_EQ(source.failedAttempts(), 4u);
    EXPECT_EQ(occurrences(serviceLog(), line), before + 1);
    attempt(3001);  // a minute on: logged again, with the attempts not logged meanwhile
    EXPECT_EQ(occurrences(serviceLog(), line), before + 2);
    EXPECT_EQ(occurrences(serviceLog(), repeated), repeatedBefore + 1);

    silent.reset();  // now refused: another reason, logged at once
    attempt(3001);
    const std::string log = serviceLog();
    EXPECT_EQ(occurrences(log, line), before + 3);
    EXPECT_NE(log.find(line + ": cannot connect to 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("(Connection refused)"), std::string::npos);
    EXPECT_EQ(log.find("Hidden-7"), std::string::npos);

    Json::Value status;
    ASSERT_TRUE(Json::Reader().parse(source.status(), status));
    EXPECT_EQ(status["Connection"].asString(), "not connected");
    EXPECT_NE(status["Connection error"].asString().find("Connection refused"), std::string::npos);
    EXPECT_EQ(status["Failed connection attempts"].asString(), "6");
    EXPECT_NE(messageOf(diagnosis::OPC_CONNECT_FAILED).find("Source Press at " + shown),
              std::string::npos);
    EXPECT_TRUE(counters.peerDisconnected.load());
}

TEST_F(OPCUASourceTest, TheConnectionStateFollowsTheServer) {
    startPeer();
    auto source = makeSource(peer->url(), nodeList({node("Speed", "Machine.Speed")}));
    source->HWInit();
    const SourceCounters& counters = registry->counters(0);
    const auto connection = [&] {
        Json::Value status;
        Json::Reader().parse(source->status(), status);
        return status["Connection"].asString() + "|" + status["Connection error"].asString();
    };
    EXPECT_EQ(connection(), "connecting|");
    read(*source);  // connects; the sample of this cycle holds no values yet
    EXPECT_TRUE(source->lastReadWasPlaceholder());
    EXPECT_EQ(connection(), "connected|");
    EXPECT_FALSE(counters.peerDisconnected.load());
    read(*source);
    EXPECT_FALSE(source->lastReadWasPlaceholder());
    EXPECT_EQ(sample.getDoubleValue(0), 12.5);

    peer->kill();
    read(*source);  // the read finds the server gone
    EXPECT_TRUE(source->lastReadWasPlaceholder());
    EXPECT_TRUE(counters.peerDisconnected.load());
    EXPECT_EQ(connection().rfind("not connected|the connection was lost: ", 0), 0u) << connection();
    source->shutdown();
}

TEST_F(OPCUASourceTest, OneReadPerCycleStoresEachTypeAndNamesUnsupportedChannels) {
    startPeer();
    Json::Value started = node("Started", "Machine.Started");
    auto source = makeSource(
        peer->url(),
        nodeList({node("Speed", "ns=2;s=Machine.Speed"), node("Count", "Machine.Count"),
                  node("Running", "Machine.Running"), node("Name", "Machine.Name"), started,
                  node("Missing", "Machine.NoSuchVariable"), node("Time", "i=2258")}));
    source->HWInit();
    read(*source);  // connects
    ASSERT_EQ(source->state(), OPCUASource::STATE_CONNECTION_UP) << serviceLog();
    sample.setValue(4, 7.0);  // what the DateTime channel held before

    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        const uint64_t requests = source->requestsSent();
        EXPECT_EQ(read(*source), DataSource::READ_RESULT_NEW_DATA);
        EXPECT_EQ(source->requestsSent() - requests, 1u);
        EXPECT_EQ(sample.getDoubleValue(0), 12.5);
        EXPECT_EQ(sample.getDoubleValue(1), -42.0);
        EXPECT_EQ(sample.getDoubleValue(2), 1.0);
        EXPECT_EQ(sample.getStringValue(3), "Press 4");
        EXPECT_EQ(sample.getDoubleValue(4), 7.0);  // kept
        EXPECT_GT(sample.getDoubleValue(6), 0.0);  // a DateTime too: not supported
    }
    EXPECT_EQ(messageOf(diagnosis::OPC_UNSUPPORTED_DATA_TYPE),
              "\"messageForUI\" : \"" + std::string(diagnosis::text::OPC_UNSUPPORTED_DATA_TYPE) +
                  "Missing, Started, Time\",");
    // The metrics count each cycle's Read (not the connect) and, once the server is gone, the
    // Read that failed.
    const SourceCounters& counters = registry->counters(0);
    EXPECT_EQ(SourceCounters::load(counters.opcReadRequests), 3u);
    EXPECT_EQ(SourceCounters::load(counters.opcReadErrors), 0u);
    peer.reset();
    read(*source);
    EXPECT_EQ(SourceCounters::load(counters.opcReadRequests), 4u);
    EXPECT_EQ(SourceCounters::load(counters.opcReadErrors), 1u);
    source->shutdown();
}

TEST_F(OPCUASourceTest, UserNameFromTheAddressLogsInAndAWrongPasswordIsRefused) {
    // A password may hold "/" and "@": the last "@" ends it.
    startPeer({"--user", "operator:Se/cr@t-42"});
    const auto address = [&](const std::string& password) {
        return "opc.tcp://operator:" + password + "@127.0.0.1:" + std::to_string(peer->port());
    };
    auto good = makeSource(address("Se/cr@t-42"), nodeList({node("Speed", "Machine.Speed")}));
    good->HWInit();
    read(*good);
    read(*good);
    EXPECT_EQ(good->state(), OPCUASource::STATE_CONNECTION_UP);
    EXPECT_EQ(sample.getDoubleValue(0), 12.5);
    good->shutdown();

    auto wrong = makeSource(address("se/cr@t-42"), nodeList({node("Speed", "Machine.Speed")}));
    wrong->HWInit();
    read(*wrong);
    EXPECT_EQ(wrong->state(), OPCUASource::STATE_CONNECTION_WAS_NOT_OK_WAIT);
    EXPECT_TRUE(active(diagnosis::OPC_CONNECT_FAILED));
    EXPECT_EQ(occurrences(serviceLog(), "Se/cr@t-42"), 0u);
    EXPECT_EQ(occurrences(serviceLog(), "se/cr@t-42"), 0u);
}

TEST_F(OPCUASourceTest, EmptyNodeListIsReportedOnceConnected) {
    startPeer();
    auto source = makeSource(peer->url(), "[]");
    source->HWInit();
    read(*source);
    read(*source);
    EXPECT_TRUE(active(diagnosis::OPC_NO_NODES_TO_READ));
    EXPECT_EQ(source->state(), OPCUASource::STATE_CONNECTION_WAS_NOT_OK_WAIT);
}

TEST_F(OPCUASourceTest, ThousandNodesAreReadInTenRequestsOfTheServersLimit) {
    startPeer({"--max-nodes-per-read", "100", "--doubles", "1000"});
    std::vector<Json::Value> nodes;
    for (int i = 0; i < 1000; ++i) {
        nodes.push_back(node("D" + std::to_string(i), "Bench.Double." + std::to_string(i)));
    }
    auto source = makeSource(peer->url(), nodeList(nodes));
    source->HWInit();
    read(*source);
    ASSERT_EQ(source->state(), OPCUASource::STATE_CONNECTION_UP);
    for (int cycle = 0; cycle < 2; ++cycle) {
        const uint64_t requests = source->requestsSent();
        read(*source);
        EXPECT_EQ(source->requestsSent() - requests, 10u);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(sample.getDoubleValue(i), i / 2.0) << i;
    }
    EXPECT_FALSE(active(diagnosis::OPC_UNSUPPORTED_DATA_TYPE));
}

// With deferred reads a cycle sends its Read and the next cycle takes the answer: every sample
// comes one cycle late, none is lost or doubled, and a server that goes away in between gives
// the placeholder for the cycle whose answer never came.
TEST_F(OPCUASourceTest, DeferredReadsHandEachCyclesValuesToTheNextCycle) {
    struct Case {
        const char* name;
        std::vector<std::string> peerArguments;
        int nodes;  // Bench.Double.0 ... (value i / 2)
        uint64_t requestsPerCycle;
        // Read at once at its cycle: the values read before the server went still come.
        bool readAtOnce;
    };
    const Case cases[] = {
        {"one request", {"--doubles", "3"}, 3, 1, false},
        // More nodes than one Read takes: read at the cycle, handed over at the next.
        {"split by the server's limit",
         {"--max-nodes-per-read", "100", "--doubles", "250"},
         250,
         3,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startPeer(c.peerArguments);
        std::vector<Json::Value> nodes;
        for (int i = 0; i < c.nodes; ++i) {
            nodes.push_back(node("D" + std::to_string(i), "Bench.Double." + std::to_string(i)));
        }
        auto source = makeSource(peer->url(), nodeList(nodes));
        source->setDeferredReads(true);
        source->HWInit();
        EXPECT_EQ(read(*source), DataSource::READ_RESULT_NO_NEW_DATA);  // connects
        ASSERT_EQ(source->state(), OPCUASource::STATE_CONNECTION_UP) << serviceLog();
        EXPECT_EQ(read(*source), DataSource::READ_RESULT_PREVIOUS_CYCLE);  // the connect cycle
        EXPECT_TRUE(source->lastReadWasPlaceholder());
        for (int cycle = 0; cycle < 3; ++cycle) {
            sample.fill(-1.0);
            const uint64_t requests = source->requestsSent();
            EXPECT_EQ(read(*source), DataSource::READ_RESULT_PREVIOUS_CYCLE) << cycle;
            EXPECT_EQ(source->requestsSent() - requests, c.requestsPerCycle) << cycle;
            EXPECT_FALSE(source->lastReadWasPlaceholder()) << cycle;
            for (int i = 0; i < c.nodes; ++i) ASSERT_EQ(sample.getDoubleValue(i), i / 2.0) << i;
        }
        const SourceCounters& counters = registry->counters(0);
        const uint64_t errors = SourceCounters::load(counters.opcReadErrors);
        peer->kill();
        if (c.readAtOnce) {
            EXPECT_EQ(read(*source), DataSource::READ_RESULT_PREVIOUS_CYCLE);
            EXPECT_FALSE(source->lastReadWasPlaceholder());
        }
        // The cycle whose answer was awaited when the server went, then the cycles without one.
        for (int cycle = 0; cycle < 2; ++cycle) {
            sample.fill(-1.0);
            EXPECT_EQ(read(*source), DataSource::READ_RESULT_PREVIOUS_CYCLE) << cycle;
            EXPECT_TRUE(source->lastReadWasPlaceholder()) << cycle;
            EXPECT_NE(sample.getDoubleValue(0), -1.0) << cycle;
        }
        EXPECT_EQ(source->state(), OPCUASource::STATE_CONNECTION_WAS_NOT_OK_WAIT);
        EXPECT_GE(SourceCounters::load(counters.opcReadErrors), errors + 1);
        source->shutdown();
    }
}

}  // namespace
