// The API through a real HTTP client against the server on 127.0.0.1.
#include "api/RestServerThread.h"

#include <boost/filesystem.hpp>
#include <cmath>

#include "api/RestServerTestSupport.h"
#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "opcua/Certificate.h"
#include "output/qarvMultithreadedMQTTHelper.h"
#include "status/StatusTestSupport.h"
#include "support/Process.h"

namespace fs = boost::filesystem;
using namespace resttest;
using namespace std::chrono_literals;
using statustest::FakeProvider;
using statustest::LogTail;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const httplib::Headers NO_HEADERS;

// The same JSON, numbers compared by value (a message writes 1.500000 where a document writes
// 1.5).
bool sameContent(const Json::Value& a, const Json::Value& b) {
    if (a.isNumeric() && b.isNumeric()) return std::abs(a.asDouble() - b.asDouble()) < 1e-9;
    if (a.type() != b.type()) return false;
    if (a.isObject()) {
        if (a.getMemberNames() != b.getMemberNames()) return false;
        for (const auto& name : a.getMemberNames()) {
            if (!sameContent(a[name], b[name])) return false;
        }
        return true;
    }
    if (a.isArray()) {
        if (a.size() != b.size()) return false;
        for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
            if (!sameContent(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

std::string sessionCookieOf(const httplib::Response& login) {
    const std::string setCookie = login.get_header_value("Set-Cookie");
    return setCookie.substr(0, setCookie.find(';'));
}

std::string allowedOrigin(const httplib::Response& response) {
    return response.get_header_value("Access-Control-Allow-Origin");
}

// The requests that need a login while authentication is on, with bodies that would change
// something if they were accepted.
const Call PROTECTED[] = {
    {"GET", "/api/getSettings", ""},
    {"POST", "/api/setSettings", R"({"replaced": true})"},
    {"POST", "/api/setDescription", R"({"channels": ["replaced"]})"},
    {"GET", "/api/restartApp", ""},
    {"POST", "/api/password", R"({"oldPassword": "gravel6093#", "newPassword": "other"})"},
};

// The requests anyone may send.
const Call OPEN[] = {
    {"GET", "/api/status/RuntimeTests", ""},
    {"GET", "/api/status/all", ""},
    {"GET", "/api/version", ""},
    {"GET", "/api/getSamplesContent", ""},
    {"GET", "/api/getDocsLink", ""},
    {"GET", "/api/logs/getServiceLog", ""},
    {"GET", "/api/logs/getMeasuringLog", ""},
    {"GET", "/api/getDescription", ""},
    {"GET", "/api/sources", ""},
    {"GET", "/request", ""},
    {"GET", "/", ""},
};

}  // namespace

TEST_F(RestServerTest, PreflightOnAnyPathAnswersTheCorsHeadersWithoutBody) {
    start();
    auto http = client();
    for (const char* path : {"/", "/api/setSettings", "/api/status/all", "/no/such/path"}) {
        const auto response = answerOf(http->Options(path));
        EXPECT_EQ(response.status, 200) << path;
        // Sent as " POST, GET, OPTIONS"; the blank after the colon is optional white space
        // that every HTTP client drops.
        EXPECT_EQ(response.get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS")
            << path;
        EXPECT_EQ(response.get_header_value("Access-Control-Allow-Headers"),
                  "X-Requested-With, Content-Type, Accept")
            << path;
        EXPECT_EQ(allowedOrigin(response), "") << path;
        EXPECT_EQ(response.body, "") << path;
    }
}

TEST_F(RestServerTest, UnknownPathsRedirectToTheRoot) {
    fs::create_directories(helperDirectory() + "UI/public");
    writeFile(helperDirectory() + "UI/public/index.html", "<html>ui</html>");
    start();
    auto http = client();
    for (const Call& call :
         {Call{"GET", "/nothing/here", ""}, Call{"GET", "/api/status/", ""},
          Call{"GET", "/api/getSettingsX", ""}, Call{"POST", "/api/unknown", "{}"}}) {
        const auto response = answerOf(send(*http, call));
        EXPECT_EQ(response.status, 302) << call.method << " " << call.path;
        EXPECT_EQ(response.get_header_value("Location"), "/") << call.path;
    }
}

TEST_F(RestServerTest, StatusRequestsGoThroughTheStatusEngine) {
    FakeProvider press("Press1 source", R"({"state": "running"})");
    engine.registerStatusProvider(&press);
    start();
    auto http = client();

    struct Case {
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"/api/status/RuntimeTests", diagnosis.status()},
        {"/api/status/Self%20diagnosis", diagnosis.status()},
        {"/api/status/Press1%20source", R"({"state": "running"})"},
        {"/api/status/all", engine.getAllStatus()},
        {"/api/status/source", engine.getSourceStatus()},
        {"/api/status/nobody", "ErrorMessage here"},
        {"/api/status/RUNTIMETESTS", "ErrorMessage here"},
    };
    for (const Case& c : cases) {
        const auto response = answerOf(http->Get(c.path));
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.body, c.expected) << c.path;
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json") << c.path;
        EXPECT_EQ(allowedOrigin(response), "") << c.path;
    }
    EXPECT_NE(answerOf(http->Get("/api/status/RuntimeTests")).body.find("\"Self diagnosis\""),
              std::string::npos);

    testing::internal::CaptureStdout();
    answerOf(http->Get("/api/status/buffer"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "request0: /api/status/buffer\nrequest1: buffer\n"),
              std::string::npos);
    engine.unRegisterStatusProvider(&press);
}

TEST_F(RestServerTest, ServiceLogTailAcrossTheRotatedFile) {
    writeFile(logDirectory() + "ServiceLog.1.txt", "p1\np2\np3\np4\n");
    writeFile(logDirectory() + "ServiceLog.txt", "c1\nc2\nc3\n");
    start();
    auto http = client();
    struct Case {
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"?count=5", "p3\np4\nc1\nc2\nc3\n"},
        {"?count=0", ""},
        {"?count=2", "c2\nc3\n"},
        {"", "p1\np2\np3\np4\nc1\nc2\nc3\n"},
        {"?count=", "p1\np2\np3\np4\nc1\nc2\nc3\n"},
    };
    for (const Case& c : cases) {
        const auto response =
            answerOf(http->Get((std::string("/api/logs/getServiceLog") + c.query).c_str()));
        EXPECT_EQ(response.status, 200) << c.query;
        EXPECT_EQ(response.body, c.expected) << c.query;
        EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain") << c.query;
        EXPECT_EQ(allowedOrigin(response), "") << c.query;
    }
    for (const char* bad : {"-1", "abc", "1.5", "5x", "%2B5", "%205"}) {
        const auto response =
            answerOf(http->Get((std::string("/api/logs/getServiceLog?count=") + bad).c_str()));
        EXPECT_EQ(response.status, 400) << bad;
    }
}

TEST_F(RestServerTest, LoginChecksUserNameAndPassword) {
    start();
    auto http = client();
    struct Case {
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"username": "kelpmarrow", "password": "gravel6093#"})", true},
        {R"({"username": "someoneelse", "password": "gravel6093#"})", false},
        {R"({"username": "kelpmarrow", "password": "gravel6093"})", false},
        {R"({"username": "kelpmarrow", "password": ""})", false},
        {R"({"username": "kelpmarrow"})", false},
        {R"({"username": "kelpmarrow", "password": "6eb4f3d6975d20bad0268a1e0c65c4d218ff0ffcce5dfab9efc376610bc522e3"})",
         false},
        {"not json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto response = answerOf(http->Post("/api/login", c.body, "application/json"));
        if (c.accepted) {
            EXPECT_EQ(response.status, 200) << c.body;
            EXPECT_EQ(response.body, "") << c.body;
            const std::string cookie = response.get_header_value("Set-Cookie");
            EXPECT_EQ(cookie.rfind("vantrel_session=", 0), 0u) << cookie;
            EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
            EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
            EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
        } else {
            EXPECT_EQ(response.status, 401) << c.body;
            EXPECT_EQ(response.body, "Invalid username or password") << c.body;
            EXPECT_FALSE(response.has_header("Set-Cookie")) << c.body;
            // The right login starts the count of failures again, so the back-off after
            // several wrong ones does not hide the next case.
            EXPECT_EQ(answerOf(http->Post("/api/login", cases[0].body, "application/json")).status,
                      200);
        }
    }
}

TEST_F(RestServerTest, ProtectedRoutesRefuseEveryoneWithoutAValidLogin) {
    writeFile(settingsDirectory + "description.json", R"({"channels": []})");
    start();
    const std::string settingsBefore = settingsFileText();
    auto http = client();
    const httplib::Headers bogusCookie{{"Cookie", "vantrel_session=00112233"}};
    const httplib::Headers wrongBasic{
        {"Authorization", "Basic a2VscG1hcnJvdzp3cm9uZw=="}};  // kelpmarrow:wrong
    const httplib::Headers otherUser{
        {"Authorization", "Basic c29tZW9uZTpncmF2ZWw2MDkzIw=="}};  // someone:gravel6093#
    for (const Call& call : PROTECTED) {
        for (const auto& headers : {NO_HEADERS, bogusCookie, wrongBasic, otherUser}) {
            const auto response = answerOf(send(*http, call, headers));
            // Wrong Basic credentials count as failed logins: after a few the address waits.
            if (response.status == 429) {
                EXPECT_TRUE(headers.count("Authorization")) << call.path;
                continue;
            }
            EXPECT_EQ(response.status, 401) << call.path;
            EXPECT_EQ(response.body, "Authentication required") << call.path;
            EXPECT_NE(response.get_header_value("WWW-Authenticate").find("Basic"),
                      std::string::npos)
                << call.path;
        }
    }
    EXPECT_EQ(settingsFileText(), settingsBefore);
    EXPECT_EQ(readFile(settingsDirectory + "description.json"), R"({"channels": []})");
    // Destroying the server carries out a restart it has accepted at once: none was.
    server.reset();
    EXPECT_FALSE(shutdown.inShutdown());
}

TEST_F(RestServerTest, BasicAuthorizationOrTheLoginCookieOpenTheProtectedRoutes) {
    start();
    const auto basic = answerOf(loggedInClient()->Get("/api/getSettings"));
    EXPECT_EQ(basic.status, 200);
    EXPECT_EQ(parseJson(basic.body)["processing"]["sinks"]["mqttWriter"]["mqttTopic"], "vantrel");

    auto http = client();
    const auto login = answerOf(
        http->Post("/api/login", R"({"username": "kelpmarrow", "password": "gravel6093#"})",
                   "application/json"));
    ASSERT_EQ(login.status, 200);
    const std::string setCookie = login.get_header_value("Set-Cookie");
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    const httplib::Headers withCookie{{"Cookie", "theme=dark; " + cookie + "; other=1"}};
    EXPECT_EQ(answerOf(http->Get("/api/getSettings", withCookie)).status, 200);
    EXPECT_EQ(answerOf(http->Post("/api/setDescription", withCookie, R"({"channels": [1]})",
                                  "application/json"))
                  .status,
              200);
    EXPECT_EQ(parseJson(readFile(settingsDirectory + "description.json"))["channels"][0], 1);
}

TEST_F(RestServerTest, OpenRoutesNeedNoLogin) {
    start();
    auto http = client();
    for (const Call& call : OPEN) {
        const auto response = answerOf(send(*http, call));
        EXPECT_EQ(response.status, 200) << call.path;
    }
    const auto docs = answerOf(http->Get("/api/Docs"));
    EXPECT_EQ(docs.status, 302);
    EXPECT_EQ(docs.get_header_value("Location"), DOCS_LINK);
}

TEST_F(RestServerTest, WithAuthenticationOffTheProtectedRoutesAreOpen) {
    writeFile(settingsDirectory + "description.json", "{}");
    LogTail log;
    start(testSettings(false));
    EXPECT_TRUE(log.waitFor("Authentication of the REST API is disabled"));
    auto http = client();
    for (const Call& call : PROTECTED) {
        const auto response = answerOf(send(*http, call));
        EXPECT_EQ(response.status, 200) << call.path;
    }
    EXPECT_TRUE(storedSettings()["replaced"].asBool());
    EXPECT_EQ(parseJson(readFile(settingsDirectory + "description.json"))["channels"][0],
              "replaced");
    EXPECT_TRUE(testsupport::waitUntil([&] { return shutdown.inShutdown(); }, 20s));
}

TEST_F(RestServerTest, SettingsAreShownWithoutSecretsAndMasksKeepTheStoredSecrets) {
    start();
    const std::string hash = storedHash();
    ASSERT_EQ(hash, DEFAULT_HASH);
    auto http = loggedInClient();

    const auto shown = answerOf(http->Get("/api/getSettings"));
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(shown.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(allowedOrigin(shown), "");
    for (const std::string& secret :
         {hash, std::string(BROKER_SECRET), std::string(DATABASE_SECRET)}) {
        EXPECT_EQ(shown.body.find(secret), std::string::npos) << secret;
    }
    Json::Value settings = parseJson(shown.body);
    EXPECT_EQ(settings["expert"]["restFullService"]["settingsPassword"], "***");
    EXPECT_EQ(settings["processing"]["sinks"]["mqttWriter"]["mqttPasswort"], "***");
    EXPECT_EQ(settings["statusMonitor"]["postgres"]["password"], "***");

    settings["processing"]["sinks"]["mqttWriter"]["mqttTopic"] = "changed";
    const auto unchangedSecrets =
        answerOf(http->Post("/api/setSettings", settings.toStyledString(), "application/json"));
    EXPECT_EQ(unchangedSecrets.status, 200);
    EXPECT_EQ(unchangedSecrets.body, "Done");
    EXPECT_EQ(allowedOrigin(unchangedSecrets), "");
    Json::Value stored = storedSettings();
    EXPECT_EQ(stored["processing"]["sinks"]["mqttWriter"]["mqttTopic"], "changed");
    EXPECT_EQ(stored["processing"]["sinks"]["mqttWriter"]["mqttPasswort"], BROKER_SECRET);
    EXPECT_EQ(stored["statusMonitor"]["postgres"]["password"], DATABASE_SECRET);
    EXPECT_EQ(stored["expert"]["restFullService"]["settingsPassword"], hash);
    EXPECT_EQ(store->getString("processing.sinks.mqttWriter.mqttPasswort", ""), BROKER_SECRET);

    settings["processing"]["sinks"]["mqttWriter"]["mqttPasswort"] = "new-broker-secret";
    EXPECT_EQ(
        answerOf(http->Post("/api/setSettings", settings.toStyledString(), "application/json"))
            .status,
        200);
    EXPECT_EQ(storedSettings()["processing"]["sinks"]["mqttWriter"]["mqttPasswort"],
              "new-broker-secret");
    // The login still works: the stored hash came back from the mask.
    EXPECT_EQ(answerOf(http->Get("/api/getSettings")).status, 200);
}

TEST_F(RestServerTest, AMaskWithoutStoredSecretIsRefusedAndALeftOutPasswordKept) {
    Json::Value settings = testSettings(true);
    settings["vantrelSources"][0]["name"] = "Press4";
    settings["vantrelSources"][0]["address"] = "opc.tcp://op:pa/ss@10.0.0.5:4840";
    start(settings);
    ASSERT_EQ(answerOf(loggedInClient()->Post(
                           "/api/password",
                           R"({"oldPassword": "gravel6093#", "newPassword": "Fresh-77"})",
                           "application/json"))
                  .status,
              200);
    const std::string hash = storedHash();
    auto http = loggedInClient("Fresh-77");
    const auto post = [&](const Json::Value& tree) {
        return answerOf(http->Post("/api/setSettings", tree.toStyledString(), "application/json"));
    };
    const Json::Value shown = parseJson(answerOf(http->Get("/api/getSettings")).body);
    ASSERT_EQ(shown["vantrelSources"][0]["address"], "opc.tcp://op:***@10.0.0.5:4840");

    // A copied source carries a mask that no stored secret stands behind.
    Json::Value copied = shown;
    copied["vantrelSources"][1] = shown["vantrelSources"][0];
    copied["vantrelSources"][1]["name"] = "Press5";
    const std::string before = settingsFileText();
    const auto refused = post(copied);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              "The masked secret at vantrelSources[1].address has no stored value to keep; send "
              "the secret itself.");
    EXPECT_EQ(settingsFileText(), before);

    // Without the API password the stored hash stays, not the default's.
    Json::Value withoutPassword = shown;
    withoutPassword["expert"]["restFullService"].removeMember("settingsPassword");
    withoutPassword["processing"]["sinks"]["mqttWriter"]["mqttTopic"] = "changed";
    EXPECT_EQ(post(withoutPassword).status, 200);
    const Json::Value stored = storedSettings();
    EXPECT_EQ(stored["processing"]["sinks"]["mqttWriter"]["mqttTopic"], "changed");
    EXPECT_EQ(stored["expert"]["restFullService"]["settingsPassword"], hash);
    EXPECT_EQ(stored["vantrelSources"][0]["address"], "opc.tcp://op:pa/ss@10.0.0.5:4840");
    EXPECT_EQ(answerOf(http->Get("/api/getSettings")).status, 200);
}

TEST_F(RestServerTest, BodiesThatAreNotWhatTheRouteReadsChangeNothing) {
    writeFile(settingsDirectory + "description.json", R"({"channels": []})");
    start();
    const std::string settingsBefore = settingsFileText();
    auto http = loggedInClient();
    const std::string settingsBodies[] = {"[]", "[{\"a\": 1}]",       "42", "\"text\"", "null", "{",
                                          "",   "{\"a\": 1} trailing"};
    for (const std::string& body : settingsBodies) {
        const auto response = answerOf(http->Post("/api/setSettings", body, "application/json"));
        EXPECT_EQ(response.status, 400) << body;
        EXPECT_EQ(response.body, "Write Data failed") << body;
        EXPECT_FALSE(response.has_header("Access-Control-Allow-Origin")) << body;
    }
    for (const char* body : {"not json", "", "{\"channels\": ["}) {
        const auto response = answerOf(http->Post("/api/setDescription", body, "application/json"));
        EXPECT_EQ(response.status, 400) << body;
        EXPECT_EQ(response.body, "Write Data failed") << body;
    }
    EXPECT_EQ(settingsFileText(), settingsBefore);
    EXPECT_EQ(readFile(settingsDirectory + "description.json"), R"({"channels": []})");
    // The store still answers typed reads from the old tree.
    EXPECT_EQ(store->getInt("expert.restFullService.restServicePort", 1), 8090);
    EXPECT_EQ(settingsFailures, 0);
}

TEST_F(RestServerTest, BodiesBeyondTheRouteLimitAreRefused) {
    start();
    const std::string settingsBefore = settingsFileText();
    struct Case {
        const char* path;
        size_t limit;
    };
    for (const Case& c : {Case{"/api/setSettings", RestServerThread::DOCUMENT_BODY_BYTES},
                          Case{"/api/login", RestServerThread::SMALL_BODY_BYTES},
                          Case{"/api/password", RestServerThread::SMALL_BODY_BYTES}}) {
        std::string body = "{\"big\": \"";
        body.append(c.limit, 'x');
        body += "\"}";
        const auto response = answerOf(loggedInClient()->Post(c.path, body, "application/json"));
        EXPECT_EQ(response.status, 413) << c.path;
    }
    EXPECT_EQ(settingsFileText(), settingsBefore);
    EXPECT_EQ(storedHash(), DEFAULT_HASH);
}

TEST_F(RestServerTest, PostedDescriptionReplacesTheServedFileAtomically) {
    writeFile(settingsDirectory + "description.json", R"({"channels": []})");
    start();
    auto http = loggedInClient();
    const auto posted = answerOf(http->Post(
        "/api/setDescription", R"({"channels": [{"key": "Speed"}]})", "application/json"));
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, "Done");
    EXPECT_EQ(allowedOrigin(posted), "");

    const auto served = answerOf(client()->Get("/api/getDescription"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(allowedOrigin(served), "");
    EXPECT_EQ(parseJson(served.body)["channels"][0]["key"], "Speed");
    // No temporary file is left beside it, and the settings are untouched.
    for (const auto& entry : fs::directory_iterator(settingsDirectory)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "description.json" || name.rfind("settings", 0) == 0) << name;
    }
    EXPECT_FALSE(storedSettings().isMember("channels"));
}

// What an interrupted write left beside the description (here a link planted under the
// temporary name) is replaced, never written through, and is gone after the next write.
TEST_F(RestServerTest, PostedDescriptionClearsWhatAnInterruptedWriteLeft) {
    writeFile(settingsDirectory + "description.json", R"({"channels": []})");
    writeFile(dir.path() + "/outside.txt", "untouched");
    fs::create_symlink(dir.path() + "/outside.txt", settingsDirectory + "description.json.tmp");
    start();
    const auto posted = answerOf(loggedInClient()->Post(
        "/api/setDescription", R"({"channels": [{"key": "Torque"}]})", "application/json"));
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(parseJson(readFile(settingsDirectory + "description.json"))["channels"][0]["key"],
              "Torque");
    EXPECT_EQ(readFile(dir.path() + "/outside.txt"), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(settingsDirectory + "description.json.tmp")));
}

TEST_F(RestServerTest, DescriptionRouteAnswersEmptyWhenThereIsNoFile) {
    start();
    const auto served = answerOf(client()->Get("/api/getDescription"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "");
}

TEST_F(RestServerTest, VersionComesFromTheHelperDirectoryOrElseTheAppsDirectory) {
    start();
    auto http = client();
    EXPECT_EQ(answerOf(http->Get("/api/version")).body, "");
    writeFile(appsDirectory() + "version.json", R"({"Main_Vantrel_Version": "apps"})");
    EXPECT_EQ(answerOf(http->Get("/api/version")).body, R"({"Main_Vantrel_Version": "apps"})");
    writeFile(helperDirectory() + "version.json", R"({"Main_Vantrel_Version": "helper"})");
    const auto response = answerOf(http->Get("/api/version"));
    EXPECT_EQ(response.body, R"({"Main_Vantrel_Version": "helper"})");
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(allowedOrigin(response), "");
}

TEST_F(RestServerTest, SmallRoutes) {
    writeFile(helperDirectory() + "Dir", "var samples = 1;");
    start();
    auto http = client();

    const auto samples = answerOf(http->Get("/api/getSamplesContent"));
    EXPECT_EQ(samples.body, engine.getSamplesPerSecAsJson());
    EXPECT_EQ(samples.get_header_value("Content-Type"), "application/json");

    const auto link = answerOf(http->Get("/api/getDocsLink"));
    EXPECT_EQ(link.body, DOCS_LINK);
    EXPECT_EQ(link.get_header_value("Content-Type"), "text/plain");

    const auto measuring = answerOf(http->Get("/api/logs/getMeasuringLog"));
    EXPECT_EQ(measuring.status, 200);
    EXPECT_EQ(measuring.body, "");
    EXPECT_EQ(allowedOrigin(measuring), "");

    LogTail log;
    const auto request = answerOf(http->Get("/request"));
    EXPECT_EQ(request.body, "var samples = 1;");
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_TRUE(log.waitFor("sample is requested"));

    const auto root = answerOf(http->Get("/"));
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "");
    EXPECT_EQ(root.get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(allowedOrigin(root), "");
}

TEST_F(RestServerTest, TheUserInterfaceFilesAreServedFromTheHelperDirectory) {
    fs::create_directories(helperDirectory() + "UI/public/js");
    writeFile(helperDirectory() + "UI/public/index.html", "<html>ui</html>");
    writeFile(helperDirectory() + "UI/public/js/app.js", "run();");
    writeFile(dir.path() + "/secret.txt", "outside");
    start();
    auto http = client();
    EXPECT_EQ(answerOf(http->Get("/")).body, "<html>ui</html>");
    EXPECT_EQ(answerOf(http->Get("/js/app.js")).body, "run();");
    const auto outside = answerOf(http->Get("/../../secret.txt"));
    EXPECT_NE(outside.body, "outside");
}

TEST_F(RestServerTest, PasswordChangeNeedsTheOldPasswordAndTakesEffectAtOnce) {
    start();
    ASSERT_EQ(storedHash(), DEFAULT_HASH);
    auto http = loggedInClient();

    const auto wrongOld = answerOf(
        http->Post("/api/password", R"({"oldPassword": "guess", "newPassword": "N3w-pass"})",
                   "application/json"));
    EXPECT_EQ(wrongOld.status, 401);
    EXPECT_EQ(wrongOld.body, "Invalid password");
    EXPECT_EQ(storedHash(), DEFAULT_HASH);

    const auto empty =
        answerOf(http->Post("/api/password", R"({"oldPassword": "gravel6093#", "newPassword": ""})",
                            "application/json"));
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(storedHash(), DEFAULT_HASH);

    const auto changed = answerOf(
        http->Post("/api/password", R"({"oldPassword": "gravel6093#", "newPassword": "N3w-pass"})",
                   "application/json"));
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "changed password");
    EXPECT_NE(storedHash(), DEFAULT_HASH);
    EXPECT_EQ(storedHash().size(), 64u);

    auto anonymous = client();
    EXPECT_EQ(answerOf(anonymous->Post("/api/login",
                                       R"({"username": "kelpmarrow", "password": "gravel6093#"})",
                                       "application/json"))
                  .status,
              401);
    EXPECT_EQ(answerOf(anonymous->Post("/api/login",
                                       R"({"username": "kelpmarrow", "password": "N3w-pass"})",
                                       "application/json"))
                  .status,
              200);
    EXPECT_EQ(answerOf(http->Get("/api/getSettings")).status, 401);
    EXPECT_EQ(answerOf(loggedInClient("N3w-pass")->Get("/api/getSettings")).status, 200);
}

TEST_F(RestServerTest, APasswordChangeEndsTheSessionsOfTheOldPassword) {
    start();
    auto http = client();
    const auto login = answerOf(
        http->Post("/api/login", R"({"username": "kelpmarrow", "password": "gravel6093#"})",
                   "application/json"));
    const std::string old = login.get_header_value("Set-Cookie");
    const httplib::Headers oldSession{{"Cookie", old.substr(0, old.find(';'))}};
    const auto changed = answerOf(
        http->Post("/api/password", oldSession,
                   R"({"oldPassword": "gravel6093#", "newPassword": "x2"})", "application/json"));
    ASSERT_EQ(changed.status, 200);
    EXPECT_EQ(answerOf(http->Get("/api/getSettings", oldSession)).status, 401);
    const std::string fresh = changed.get_header_value("Set-Cookie");
    const httplib::Headers newSession{{"Cookie", fresh.substr(0, fresh.find(';'))}};
    EXPECT_EQ(answerOf(http->Get("/api/getSettings", newSession)).status, 200);
}

TEST_F(RestServerTest, RestartAnswersAtOnceAndShutsDownAfterwards) {
    start();
    LogTail log;
    const auto response = answerOf(loggedInClient()->Get("/api/restartApp"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(allowedOrigin(response), "");
    EXPECT_TRUE(log.waitFor("Application recived restart request, will shutdown "));
    EXPECT_TRUE(testsupport::waitUntil([&] { return shutdown.inShutdown(); }, 20s));
    EXPECT_EQ(shutdown.exitStatus(), 0);
}

TEST_F(RestServerTest, SecretsNeverReachTheServiceLogOrAnAnswer) {
    LogTail log;
    start();
    auto http = loggedInClient();
    std::string answers;
    for (const Call& call : OPEN) {
        answers += answerOf(send(*http, call)).body;
    }
    answers += answerOf(http->Get("/api/getSettings")).body;
    answers += answerOf(http->Post("/api/login",
                                   R"({"username": "kelpmarrow", "password": "gravel6093#"})",
                                   "application/json"))
                   .body;
    answers += answerOf(http->Post("/api/login", R"({"username": "x", "password": "typo-secret"})",
                                   "application/json"))
                   .body;
    answers += answerOf(http->Post("/api/password",
                                   R"({"oldPassword": "gravel6093#", "newPassword": "Fresh-77"})",
                                   "application/json"))
                   .body;
    const std::string newHash = storedHash();
    for (const std::string& secret : {std::string(DEFAULT_PASSWORD), std::string(DEFAULT_HASH),
                                      std::string("Fresh-77"), newHash, std::string("typo-secret"),
                                      std::string(BROKER_SECRET), std::string(DATABASE_SECRET)}) {
        EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
    }
}

TEST_F(RestServerTest, TheDefaultPasswordIsWarnedAboutAtEveryStartUntilChanged) {
    const std::string warning = "The REST API still accepts the default password";
    {
        LogTail log;
        start();
        EXPECT_EQ(log.count(warning), 1u);
        ASSERT_EQ(answerOf(loggedInClient()->Post(
                               "/api/password",
                               R"({"oldPassword": "gravel6093#", "newPassword": "Changed-1"})",
                               "application/json"))
                      .status,
                  200);
        server.reset();
    }
    LogTail log;
    startServer(environment());
    EXPECT_TRUE(log.waitFor("Rest server is available in the address"));
    EXPECT_EQ(log.count(warning), 0u);
}

TEST_F(RestServerTest, UserNameAndSaltComeFromTheSettings) {
    Json::Value settings = testSettings(true);
    settings["expert"]["restFullService"]["settingsUserName"] = "operator";
    settings["expert"]["restFullService"]["settingsSalt"] = "another-salt";
    start(settings);
    // SHA-256 of "gravel6093#another-salt".
    EXPECT_EQ(storedHash(), "0dca38dad6d66c882de004521ef20e368b600fda901d38740bbba53e5e015cac");
    auto http = client();
    struct Case {
        const char* body;
        int status;
    };
    const Case cases[] = {
        {R"({"username": "operator", "password": "gravel6093#"})", 200},
        {R"({"username": "kelpmarrow", "password": "gravel6093#"})", 401},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answerOf(http->Post("/api/login", c.body, "application/json")).status, c.status)
            << c.body;
    }
}

TEST_F(RestServerTest, EmptyUserNameAndSaltFallBackToTheBuiltInOnes) {
    Json::Value settings = testSettings(true);
    settings["expert"]["restFullService"]["settingsUserName"] = "";
    settings["expert"]["restFullService"]["settingsSalt"] = "";
    start(settings);
    EXPECT_EQ(storedHash(), DEFAULT_HASH);
    auto http = client();
    EXPECT_EQ(answerOf(http->Post("/api/login", R"({"username": "", "password": "gravel6093#"})",
                                  "application/json"))
                  .status,
              401);
    EXPECT_EQ(answerOf(http->Post("/api/login",
                                  R"({"username": "kelpmarrow", "password": "gravel6093#"})",
                                  "application/json"))
                  .status,
              200);
}

TEST_F(RestServerTest, DefaultsOfTheRestMembersAreStoredOnFirstStart) {
    start(Json::Value(Json::objectValue));
    const Json::Value rest = storedSettings()["expert"]["restFullService"];
    EXPECT_EQ(rest["settingsUserName"], "kelpmarrow");
    EXPECT_EQ(rest["settingsSalt"], "PEPRQ#mornvilax7");
    EXPECT_EQ(rest["settingsPassword"], DEFAULT_HASH);
    EXPECT_EQ(rest["enableAuthentication"], true);
    EXPECT_EQ(rest["restServicePort"], 8090);
    EXPECT_EQ(rest["restServiceIp"], "0.0.0.0");
    EXPECT_EQ(answerOf(loggedInClient()->Get("/api/getSettings")).status, 200);
}

TEST_F(RestServerTest, AnAddressInUseLeavesTheServiceWithoutItsApi) {
    start();
    const int taken = server->port();
    LogTail log;
    RestServerEnvironment env = environment();
    env.bindPort = taken;
    RestServerThread second(env);
    EXPECT_EQ(second.port(), -1);
    EXPECT_TRUE(log.waitFor("Could not bind 127.0.0.1:" + std::to_string(taken)));
    EXPECT_EQ(answerOf(client()->Get("/api/getDocsLink")).body, DOCS_LINK);
}

TEST_F(RestServerTest, StoppingWithAnOpenKeepAliveConnectionEnds) {
    start();
    auto http = client();
    http->set_keep_alive(true);
    EXPECT_EQ(answerOf(http->Get("/api/getDocsLink")).status, 200);
    LogTail log;
    server.reset();  // must return although the connection is still open
    EXPECT_TRUE(log.waitFor("RestServerThread::~RestServerThread"));
}

TEST_F(RestServerTest, CertificatesAreListedAndARejectedOneIsTrustedThroughTheApi) {
    opcua::CertificateOptions options;
    options.subject = {"CN=press-server"};
    options.subjectAltNames = {"URI:urn:press:server"};
    const std::string der = opcua::createCertificate(options).certificate;
    fs::create_directories(dir.path() + "/pki/rejected/certs");
    writeFile(dir.path() + "/pki/rejected/certs/press-server.der", der);
    start();
    auto http = loggedInClient();

    EXPECT_EQ(answerOf(client()->Get("/api/certificates")).status, 401);
    const Json::Value before = parseJson(answerOf(http->Get("/api/certificates")).body);
    ASSERT_EQ(before["rejected"].size(), 1u);
    EXPECT_EQ(before["trusted"].size(), 0u);
    EXPECT_NE(before["rejected"][0]["subject"].asString().find("press-server"), std::string::npos);
    const std::string thumbprint = before["rejected"][0]["thumbprint"].asString();
    ASSERT_EQ(thumbprint.size(), 40u);

    struct Case {
        const char* body;
        int status;
    };
    for (const Case& c :
         {Case{R"({"thumbprint": "../../etc/passwd"})", 404},
          Case{R"({"thumbprint": "0123456789012345678901234567890123456789"})", 404},
          Case{"{}", 404}}) {
        EXPECT_EQ(
            answerOf(http->Post("/api/certificates/trust", c.body, "application/json")).status,
            c.status)
            << c.body;
    }
    const httplib::Headers otherOrigin{{"Origin", "http://127.0.0.1:1"}};
    const std::string body = "{\"thumbprint\": \"" + thumbprint + "\"}";
    EXPECT_EQ(answerOf(http->Post("/api/certificates/trust", otherOrigin, body, "application/json"))
                  .status,
              403);
    EXPECT_EQ(answerOf(http->Post("/api/certificates/trust", body, "application/json")).status,
              200);
    const Json::Value after = parseJson(answerOf(http->Get("/api/certificates")).body);
    EXPECT_EQ(after["rejected"].size(), 0u);
    ASSERT_EQ(after["trusted"].size(), 1u);
    EXPECT_EQ(after["trusted"][0]["thumbprint"], thumbprint);

    EXPECT_EQ(answerOf(http->Post("/api/certificates/reject", body, "application/json")).status,
              200);
    EXPECT_EQ(parseJson(answerOf(http->Get("/api/certificates")).body)["rejected"].size(), 1u);
}

TEST_F(RestServerTest, LogoutEndsTheSessionOfItsCookieAndOnlyFromTheOwnOrigin) {
    start();
    auto http = client();
    const std::string credentials = R"({"username": "kelpmarrow", "password": "gravel6093#"})";
    const std::string first =
        sessionCookieOf(answerOf(http->Post("/api/login", credentials, "application/json")));
    const std::string second =
        sessionCookieOf(answerOf(http->Post("/api/login", credentials, "application/json")));
    const httplib::Headers firstSession{{"Cookie", first}};
    const httplib::Headers secondSession{{"Cookie", second}};
    ASSERT_EQ(answerOf(http->Get("/api/getSettings", firstSession)).status, 200);

    // Refused like every change from another page or without a JSON body: the session stays.
    httplib::Headers forged = firstSession;
    forged.insert({"Origin", "http://127.0.0.1:1"});
    EXPECT_EQ(answerOf(http->Post("/api/logout", forged, "{}", "application/json")).status, 403);
    EXPECT_EQ(answerOf(http->Post("/api/logout", firstSession, "{}", "text/plain")).status, 415);
    EXPECT_EQ(answerOf(http->Get("/api/getSettings", firstSession)).status, 200);

    const auto logout = answerOf(http->Post("/api/logout", firstSession, "{}", "application/json"));
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, "logged out");
    const std::string dropped = logout.get_header_value("Set-Cookie");
    EXPECT_EQ(dropped.rfind("vantrel_session=;", 0), 0u) << dropped;
    EXPECT_NE(dropped.find("Max-Age=0"), std::string::npos) << dropped;
    EXPECT_EQ(answerOf(http->Get("/api/getSettings", firstSession)).status, 401);
    // Another login goes on; a second logout, or one without a session, is no error.
    EXPECT_EQ(answerOf(http->Get("/api/getSettings", secondSession)).status, 200);
    EXPECT_EQ(answerOf(http->Post("/api/logout", firstSession, "{}", "application/json")).status,
              200);
    EXPECT_EQ(answerOf(http->Post("/api/logout", "{}", "application/json")).status, 200);
}

TEST_F(RestServerTest, SourcesCarryTheContentOfTheirDataDescriptionMessages) {
    registry.addSource("Press \"A\"", "opc.tcp://127.0.0.1:4840", "OPC", 10, "[]", 0, false);
    registry.addSource("Lathe07", "", "FILEIMPORT", 1, "", 1, false);
    auto description = std::make_shared<GenericDataDescription>(0, &registry);
    struct Channel {
        const char* key;
        const char* unit;
        float min;
        float max;
    };
    for (const Channel& c : {Channel{"Speed", "rpm", -1.5f, 2500.25f},
                             Channel{"Temperature", "\u00b0C", 0.0f, 10.0f}}) {
        ChannelDescription channel(0, 0, c.min, c.max, 0.0f);
        channel.setChannelKey(c.key);
        channel.setChannelUnit(c.unit);
        channel.setChannelName(std::string(c.key) + " name");
        channel.setChannelType("double");
        channel.setChannelAxis("X");
        channel.setChannelDescription(std::string("ns=2;s=Machine.") + c.key);
        channel.setChannelSource("PLC");
        description->pushChannel(channel);
    }
    registry.addSourceDataDescription(description, 0);
    registry.setIsSourceConnected(true, 0);
    start();

    const auto answer = answerOf(client()->Get("/api/sources"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.get_header_value("Content-Type"), "application/json");
    const Json::Value sources = parseJson(answer.body)["sources"];
    ASSERT_EQ(sources.size(), 2u) << answer.body;
    EXPECT_EQ(sources[0]["index"], 0);
    EXPECT_EQ(sources[0]["name"], "Press \"A\"");
    EXPECT_EQ(sources[0]["type"], "OPC");
    EXPECT_TRUE(sources[0]["running"].asBool());
    EXPECT_EQ(sources[1]["name"], "Lathe07");
    EXPECT_FALSE(sources[1]["running"].asBool());
    EXPECT_TRUE(sources[1]["dataDescription"].isNull()) << "no description parked yet";

    const Json::Value& channels = sources[0]["dataDescription"]["body"]["channelDescriptions"];
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]["key"], "Speed");
    EXPECT_EQ(channels[0]["unit"], "rpm");
    EXPECT_EQ(channels[1]["unit"], "\u00b0C");
    // What the source's MQTT writer publishes on its "/dd" topic.
    int index = 0;
    qarvMultithreadedMQTTHelper builder(description.get(), index,
                                        Services{&registry, nullptr, &shutdown});
    const Json::Value message = parseJson(builder.getJSONDataDescription());
    EXPECT_TRUE(sameContent(sources[0]["dataDescription"], message))
        << sources[0]["dataDescription"].toStyledString() << "\n"
        << message.toStyledString();
}
