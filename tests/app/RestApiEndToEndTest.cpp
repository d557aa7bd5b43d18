// The API of the real binary on a free port of 127.0.0.1: version, self-diagnosis document,
// login, the service log of an instance with a suffix, a broker outage as the self-diagnosis
// document shows it, and the restart request that ends the process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "support/JsonText.h"
#include "support/MosquittoBroker.h"
#include "support/SelfDiagnosis.h"
#include "support/SettingsBuilder.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::parseJson;
using testsupport::SettingsBuilder;
using testsupport::tryParseJson;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

constexpr const char* USER = "kelpmarrow";
constexpr const char* DEFAULT_PASSWORD = "gravel6093#";
constexpr int BROKER_CONNECTION_LOST = 103;

const char* const VERSION_FILE = R"({
    "Full_Repo_tag": "vantrel-e2e",
    "Main_Vantrel_Version": "7",
    "Sub_Vantrel_Version": "8",
    "Detail_Vantrel_Version": "9",
    "BUILD_DATE": "2026-12-13",
    "BRANCH_NAME": "e2e",
    "Git_Commit_Date": "2026-12-13",
    "Git_Commit_id": "abc",
    "Git_Commit_Number": 42
})";

// A recording that lasts for minutes at the pace of a file import.
std::string longRecording(long lines) {
    std::string text =
        "Date;2024-06-12;\nAxis;X;\nKey;Speed;\nUnit;rpm;\nName;Speed;\nType;int;\n"
        "Description;speed;\nSource;PLC;\n";
    for (long i = 0; i < lines; ++i) {
        text += std::to_string(i / 100) + "." + std::to_string(i % 100 / 10) +
                std::to_string(i % 10) + ";" + std::to_string(i) + ";\n";
    }
    return text;
}

class RestApiEndToEnd : public testing::Test {
  protected:
    // Settings from the template with the API on 127.0.0.1:port and the given sources, for the
    // application name given (an instance with a suffix has a settings file of its own).
    void configure(const Json::Value& sources, const std::vector<std::string>& apps = {"vantrel"}) {
        SettingsBuilder settings(vantrel);
        settings.api(port).broker(broker.address()).sources(sources);
        for (const auto& app : apps) {
            settings.write(vantrel, app);
        }
    }

    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_connection_timeout(10);
        c->set_read_timeout(30);
        return c;
    }

    // Waits until the API answers; fails with the service log when it never does.
    void waitForApi() {
        const bool up = waitUntil(
            [&] {
                const auto result = client()->Get("/api/getDocsLink");
                return result && result->status == 200;
            },
            60s);
        ASSERT_TRUE(up) << "the API of the binary never answered on 127.0.0.1:" << port << "\n"
                        << vantrel.logText();
    }

    // The codes of the messages in the self-diagnosis document, or nothing without an answer.
    std::optional<std::set<int>> diagnosisCodes() const {
        return testsupport::activeMessageCodes(port);
    }

    bool diagnosisShows(int code) const { return testsupport::messageActive(port, code); }

    MosquittoBroker broker;
    VantrelProcess vantrel;
    int port = testsupport::freeLoopbackPort();
};

}  // namespace

TEST_F(RestApiEndToEnd, VersionDiagnosisLoginAndRestart) {
    // The build's version information, which the helper copy carries.
    writeFile(vantrel.root() + "/build/helper/version.json", VERSION_FILE);
    configure(Json::Value(Json::arrayValue));
    vantrel.start();
    ASSERT_NO_FATAL_FAILURE(waitForApi());
    auto http = client();

    const auto version = http->Get("/api/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(parseJson(version->body)["Full_Repo_tag"], "vantrel-e2e");

    ASSERT_TRUE(waitUntil([&] { return diagnosisCodes().has_value(); }, 60s)) << vantrel.logText();
    const auto diagnosis = http->Get("/api/status/RuntimeTests");
    ASSERT_TRUE(diagnosis);
    EXPECT_EQ(diagnosis->status, 200);
    const Json::Value document = parseJson(diagnosis->body);
    EXPECT_EQ(document["Source name"], "Self diagnosis") << diagnosis->body;
    EXPECT_TRUE(document["messages"].isArray()) << diagnosis->body;

    const auto login =
        http->Post("/api/login", R"({"username": "kelpmarrow", "password": "gravel6093#"})",
                   "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_EQ(login->body, "");
    EXPECT_NE(vantrel.logText().find("The REST API still accepts the default password"),
              std::string::npos);

    const auto refused = http->Get("/api/restartApp");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(vantrel.running());

    http->set_basic_auth(USER, DEFAULT_PASSWORD);
    const auto restart = http->Get("/api/restartApp");
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->status, 200);
    EXPECT_EQ(vantrel.waitForExit(30s), 0) << vantrel.logText();
    EXPECT_NE(vantrel.logText().find("Application recived restart request, will shutdown "),
              std::string::npos);
    const std::string log = vantrel.logText();
    for (const char* secret :
         {DEFAULT_PASSWORD, "6eb4f3d6975d20bad0268a1e0c65c4d218ff0ffcce5dfab9efc376610bc522e3"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// The service log lies below the base application name whatever the suffix; the API reads it
// there.
TEST_F(RestApiEndToEnd, TheServiceLogOfAnInstanceWithASuffix) {
    configure(Json::Value(Json::arrayValue), {"vantrel", "vantrel-2"});
    vantrel.start({"2"});
    ASSERT_NO_FATAL_FAILURE(waitForApi());
    const auto tail = client()->Get("/api/logs/getServiceLog?count=100000");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 200);
    EXPECT_NE(tail->body.find("Application has been started.."), std::string::npos) << tail->body;
    EXPECT_NE(tail->body.find("Have set app suffix to -2"), std::string::npos);
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

TEST_F(RestApiEndToEnd, ABrokerOutageShowsInTheSelfDiagnosisUntilTheBrokerIsBack) {
    writeFile(vantrel.importDir() + "Press_2024-06-12 08.00.00.000_long.csv", longRecording(60000));
    Json::Value source;
    source["name"] = "Press1";
    source["sourceType"] = "FILEIMPORT";
    Json::Value sources(Json::arrayValue);
    sources.append(source);
    configure(sources);
    vantrel.start();
    ASSERT_NO_FATAL_FAILURE(waitForApi());
    ASSERT_TRUE(vantrel.waitForLog("Successfully connected to broker.", 60s)) << vantrel.logText();
    ASSERT_TRUE(waitUntil([&] { return diagnosisCodes().has_value(); }, 60s)) << vantrel.logText();
    EXPECT_FALSE(diagnosisShows(BROKER_CONNECTION_LOST));

    broker.stop();
    EXPECT_TRUE(waitUntil([&] { return diagnosisShows(BROKER_CONNECTION_LOST); }, 60s))
        << vantrel.logText();

    broker.start();
    // Cleared once the writer has its connection back and the message's hold time (5 s) has
    // passed.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto codes = diagnosisCodes();
            return codes &&
                   std::find(codes->begin(), codes->end(), BROKER_CONNECTION_LOST) == codes->end();
        },
        120s))
        << vantrel.logText();

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(60s), 0);
}

// Three sources, two of one kind: every source's status document is reachable, the sources
// document lists each under its index, and GET /api/sources gives each running source's
// channels with keys and units. The OPC source's server is not there, and its document says so.
TEST_F(RestApiEndToEnd, EverySourceIsShownWithItsOwnStatusAndChannels) {
    const std::string secondFolder = vantrel.root() + "/import-oven/";
    writeFile(vantrel.importDir() + "Press_2024-06-12 08.00.00.000_long.csv", longRecording(60000));
    writeFile(
        secondFolder + "Oven_2024-06-12 08.00.00.000_long.csv",
        "Date;2024-06-12;2024-06-12;\nAxis;T;T;\nKey;Zone1;Zone2;\nUnit;degC;degC;\n"
        "Name;Zone 1;Zone 2;\nType;double;double;\nDescription;z1;z2;\nSource;PT100;PT100;\n" +
            [] {
                std::string lines;
                for (int i = 0; i < 60000; ++i) {
                    lines += std::to_string(i / 100) + "." + std::to_string(i % 100 / 10) +
                             std::to_string(i % 10) + ";180.5;181.25;\n";
                }
                return lines;
            }());
    Json::Value sources(Json::arrayValue);
    Json::Value press;
    press["name"] = "Press1";
    press["sourceType"] = "FILEIMPORT";
    sources.append(press);
    Json::Value oven;
    oven["name"] = "Oven2";
    oven["sourceType"] = "FILEIMPORT";
    oven["address"] = secondFolder;
    sources.append(oven);
    Json::Value opc;
    opc["name"] = "Mill3";
    opc["sourceType"] = "OPC";
    opc["address"] = "opc.tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    opc["samplingRate"] = 10;
    Json::Value spindle;
    spindle["key"] = "Spindle";
    spindle["path"] = "Machine.Speed";
    spindle["unit"] = "rpm";
    opc["node"].append(spindle);
    sources.append(opc);
    configure(sources);
    vantrel.start();
    ASSERT_NO_FATAL_FAILURE(waitForApi());

    Json::Value document;
    const bool complete = waitUntil(
        [&] {
            const auto result = client()->Get("/api/status/source");
            if (!result || result->status != 200) return false;
            const auto parsed = tryParseJson(result->body);
            if (!parsed) return false;
            document = *parsed;
            return document["Source::0"].isObject() && document["Source::1"].isObject() &&
                   document["Source::2"].isObject() &&
                   document["Source::2"]["Connection"] == "not connected";
        },
        60s);
    ASSERT_TRUE(complete) << document.toStyledString() << vantrel.logText();
    EXPECT_EQ(document["Source::0"]["Source name"], "File Import Source");
    EXPECT_EQ(document["Source::1"]["Source name"], "File Import Source");
    EXPECT_EQ(document["Source::2"]["Source name"], "OPC Source");
    EXPECT_NE(document["Source::2"]["Connection error"].asString().find("Connection refused"),
              std::string::npos)
        << document.toStyledString();

    auto http = client();
    // Under each source's own name, and the first of a kind still under its kind's name.
    for (const char* name : {"Source::Press1", "Source::Oven2", "Source::Mill3",
                             "FileImportSource::name", "OPCUASource::name"}) {
        const auto status = http->Get(std::string("/api/status/") + name);
        ASSERT_TRUE(status);
        EXPECT_TRUE(tryParseJson(status->body).has_value()) << name << ": " << status->body;
    }

    const auto described = http->Get("/api/sources");
    ASSERT_TRUE(described);
    EXPECT_EQ(described->status, 200);
    const Json::Value list = parseJson(described->body)["sources"];
    ASSERT_EQ(list.size(), 3u) << described->body;
    const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
        {{"Speed", "rpm"}}, {{"Zone1", "degC"}, {"Zone2", "degC"}}, {{"Spindle", "rpm"}}};
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]["index"].asUInt(), i);
        const Json::Value& channels = list[i]["dataDescription"]["body"]["channelDescriptions"];
        ASSERT_EQ(channels.size(), expected[i].size()) << described->body;
        for (Json::ArrayIndex c = 0; c < channels.size(); ++c) {
            EXPECT_EQ(channels[c]["key"].asString(), expected[i][c].first);
            EXPECT_EQ(channels[c]["unit"].asString(), expected[i][c].second);
        }
    }
    EXPECT_EQ(list[1]["name"], "Oven2");
    EXPECT_EQ(list[1]["dataDescription"]["body"]["uri"], "Oven2");

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(60s), 0);
}
