// The web UI in headless Chromium, driven by playwright-core (tests/ui/browser/ui-test.mjs),
// against the real binary with a replaying source and a real broker. The script asks this test
// through a control folder to stop and start the broker; this test checks afterwards what the
// UI changed on disk. Screenshots stay in <build>/test-artifacts/ui.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <boost/filesystem.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "opcua/Certificate.h"
#include "support/MosquittoBroker.h"
#include "support/VantrelProcess.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::Process;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

constexpr const char* CHROMIUM = "/usr/bin/chromium";
const std::string BROWSER_DIR = VANTREL_SOURCE_DIR "/tests/ui/browser";
// The build tree of the binary under test: its helper copy and the artifacts folder.
const fs::path BUILD_DIR = fs::path(VANTREL_BINARY).parent_path().parent_path();

const char* const VERSION_FILE = R"({
    "Full_Repo_tag": "vantrel-ui-e2e",
    "Main_Vantrel_Version": "7",
    "Sub_Vantrel_Version": "8",
    "Detail_Vantrel_Version": "9",
    "BUILD_DATE": "2026-12-13",
    "BRANCH_NAME": "e2e",
    "Git_Commit_Date": "2026-12-13",
    "Git_Commit_id": "abc",
    "Git_Commit_Number": 42
})";

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    in >> value;
    return value;
}

// Minutes of a replay at the file import's pace: a speed, a temperature and a machine state.
std::string recording(long lines) {
    std::string text =
        "Date;2024-06-12;2024-06-12;2024-06-12;\nAxis;S;S;-;\n"
        "Key;Speed;Temperature;State;\nUnit;rpm;degC;-;\nName;Speed;Temperature;State;\n"
        "Type;int;double;string;\nDescription;speed;temperature;state;\nSource;PLC;PT100;PLC;\n";
    for (long i = 0; i < lines; ++i) {
        const double t = static_cast<double>(i) / 100.0;
        const long speed = std::lround(1500.0 + 400.0 * std::sin(t / 3.0));
        const double temperature = 36.0 + 2.5 * std::sin(t / 7.0);
        char line[96];
        std::snprintf(line, sizeof(line), "%.2f;%ld;%.2f;%s;\n", t, speed, temperature,
                      (i / 1500) % 2 == 0 ? "RUN" : "IDLE");
        text += line;
    }
    return text;
}

// Ten seconds of an oven's zone temperature and door state, then the end of the file.
std::string shortRecording() {
    std::string text =
        "Date;2024-06-12;2024-06-12;\nAxis;T;-;\nKey;Zone;Door;\nUnit;degC;-;\n"
        "Name;Zone;Door;\nType;double;string;\nDescription;zone;door;\nSource;PT100;PLC;\n";
    for (long i = 0; i < 1000; ++i) {
        char line[64];
        std::snprintf(line, sizeof(line), "%.2f;%.2f;%s;\n", static_cast<double>(i) / 100.0,
                      180.0 + static_cast<double>(i % 50) / 10.0, i < 500 ? "CLOSED" : "OPEN");
        text += line;
    }
    return text;
}

bool commandExists(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class WebUiEndToEnd : public testing::Test {
  protected:
    void configure() {
        Json::Value settings = parse(readFile(vantrel.templatesDir() + "settings_template.json"));
        settings["expert"]["restFullService"]["restServiceIp"] = "127.0.0.1";
        settings["expert"]["restFullService"]["restServicePort"] = port;
        settings["processing"]["sinks"]["mqttWriter"]["mqttAddress"] = broker.address();
        Json::Value source;
        source["name"] = "Press1";
        source["sourceType"] = "FILEIMPORT";
        settings["vantrelSources"] = Json::Value(Json::arrayValue);
        settings["vantrelSources"].append(source);
        // A replay that ends after ten seconds, and an OPC source whose server is not there.
        Json::Value oven;
        oven["name"] = "Oven2";
        oven["sourceType"] = "FILEIMPORT";
        oven["address"] = ovenFolder();
        settings["vantrelSources"].append(oven);
        Json::Value mill;
        mill["name"] = "Mill3";
        mill["sourceType"] = "OPC";
        mill["address"] = "opc.tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
        mill["samplingRate"] = 10;
        Json::Value spindle;
        spindle["key"] = "Spindle";
        spindle["path"] = "Machine.Speed";
        spindle["unit"] = "rpm";
        mill["node"].append(spindle);
        settings["vantrelSources"].append(mill);
        writeFile(vantrel.settingsFile(), settings.toStyledString());
        // A server certificate the service refused, for the Certificates panel to trust.
        opcua::CertificateOptions server;
        server.subject = {"CN=ui-test-server"};
        server.subjectAltNames = {"URI:urn:ui-test:server"};
        fs::create_directories(rejectedFolder());
        writeFile(rejectedFolder() + "ui-test-server.der",
                  opcua::createCertificate(server).certificate);
    }

    std::string ovenFolder() const { return vantrel.root() + "/import-oven/"; }

    std::string rejectedFolder() const {
        return vantrel.devFiles() + "pki/vantrel/rejected/certs/";
    }
    std::string trustedFolder() const { return vantrel.devFiles() + "pki/vantrel/trusted/certs/"; }

    // The UI files as the build placed them beside bin/, where the service mirrors its helper
    // folder from at start.
    void placeUiFiles() {
        const fs::path built = BUILD_DIR / "helper" / "UI";
        ASSERT_TRUE(fs::exists(built / "public" / "index.html"))
            << "the build left no " << (built / "public" / "index.html").string();
        const fs::path target = fs::path(vantrel.root()) / "build" / "helper" / "UI";
        for (fs::recursive_directory_iterator it(built), end; it != end; ++it) {
            const fs::path to = target / fs::relative(it->path(), built);
            if (fs::is_directory(it->path())) {
                fs::create_directories(to);
            } else {
                fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing);
            }
        }
    }

    void waitForApi() {
        const bool up = waitUntil(
            [&] {
                httplib::Client client("127.0.0.1", port);
                client.set_connection_timeout(2);
                const auto result = client.Get("/api/getDocsLink");
                return result && result->status == 200;
            },
            60s);
        ASSERT_TRUE(up) << "the API never answered on 127.0.0.1:" << port << "\n"
                        << vantrel.logText();
    }

    // Carries out the script's requests until it ends or the time limit passes.
    void serveRequests(Process& script, const std::string& controlDir, std::chrono::seconds limit) {
        std::set<std::string> handled;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (script.running() && std::chrono::steady_clock::now() < deadline) {
            for (fs::directory_iterator it(controlDir), end; it != end; ++it) {
                const fs::path path = it->path();
                if (path.extension() != ".request" || handled.count(path.stem().string()) > 0) {
                    continue;
                }
                handled.insert(path.stem().string());
                const std::string action = readFile(path.string());
                std::string answer = "ok";
                if (action == "stop-broker") {
                    broker.stop();
                } else if (action == "start-broker") {
                    broker.start();
                } else {
                    answer = "unknown action " + action;
                }
                const std::string done = controlDir + "/" + path.stem().string() + ".done";
                writeFile(done + ".tmp", answer);
                fs::rename(done + ".tmp", done);
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    MosquittoBroker broker;
    VantrelProcess vantrel;
    int port = testsupport::freeLoopbackPort();
};

}  // namespace

TEST_F(WebUiEndToEnd, InHeadlessChromium) {
    ASSERT_TRUE(fs::exists(CHROMIUM))
        << CHROMIUM << " is missing: install Debian's chromium (scripts/install-deps.sh)";
    ASSERT_TRUE(commandExists("node")) << "node is missing: install Node.js 20";
    ASSERT_TRUE(fs::exists(BROWSER_DIR + "/node_modules/playwright-core/package.json"))
        << "playwright-core is missing: run scripts/install-browser-peer.sh";

    ASSERT_NO_FATAL_FAILURE(placeUiFiles());
    writeFile(vantrel.importDir() + "Press_2024-06-12 08.00.00.000_long.csv", recording(30000));
    writeFile(ovenFolder() + "Oven_2024-06-12 09.00.00.000_short.csv", shortRecording());
    // The build's version information, which the helper copy carries.
    writeFile(vantrel.root() + "/build/helper/version.json", VERSION_FILE);
    configure();
    vantrel.start();
    ASSERT_NO_FATAL_FAILURE(waitForApi());
    ASSERT_TRUE(vantrel.waitForLog("Successfully connected to broker.", 60s)) << vantrel.logText();

    const std::string artifacts = (BUILD_DIR / "test-artifacts" / "ui").string();
    fs::remove_all(artifacts);
    fs::create_directories(artifacts);
    TempDir control("vantrel-ui-control");
    Process script;
    script.start({"node", BROWSER_DIR + "/ui-test.mjs", "--url",
                  "http://127.0.0.1:" + std::to_string(port) + "/", "--artifacts", artifacts,
                  "--control", control.path()},
                 artifacts + "/ui-test.out.txt", artifacts + "/ui-test.err.txt", BROWSER_DIR);
    serveRequests(script, control.path(), 240s);
    const auto status = script.waitForExit(10s);
    const std::string report =
        readFile(artifacts + "/ui-test.out.txt") + "\n" + readFile(artifacts + "/ui-test.err.txt");
    ASSERT_TRUE(status.has_value()) << "the browser test did not end in time\n" << report;
    EXPECT_EQ(*status, 0) << report << "\n--- service log ---\n" << vantrel.logText();

    // The restart button stopped the service (nothing here starts it again).
    EXPECT_EQ(vantrel.waitForExit(30s), 0) << vantrel.logText();
    // The change made in the editor is in the file, and the passwords shown as "***" kept
    // their values.
    const Json::Value saved = parse(readFile(vantrel.settingsFile()));
    EXPECT_EQ(saved["expert"]["internalTests"]["thresholdCPUPercentage"].asInt(), 73);
    EXPECT_EQ(saved["statusMonitor"]["postgres"]["password"].asString(), "quillmot");
    EXPECT_EQ(saved["expert"]["restFullService"]["settingsPassword"].asString().size(), 64u);
    // The certificate trusted with one click moved from rejected/ to trusted/.
    EXPECT_TRUE(fs::exists(trustedFolder() + "ui-test-server.der"));
    EXPECT_FALSE(fs::exists(rejectedFolder() + "ui-test-server.der"));
    for (const char* name :
         {"overview-desktop.png", "samples-desktop.png", "log-desktop.png", "settings-desktop.png",
          "overview-phone.png", "service-not-answering.png"}) {
        EXPECT_TRUE(fs::exists(artifacts + "/" + name)) << name;
    }
}
