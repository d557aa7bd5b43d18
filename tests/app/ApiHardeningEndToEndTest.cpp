// Attacks on the HTTP API of the real binary on a free port of 127.0.0.1, each shown from the
// outside: bodies and heads that would fill the memory before any login, connections that send
// nothing or a byte at a time, reads and changes from other sites, password guessing, password
// reverts through a posted settings tree, symbolic links out of the served folders, passwords in
// source addresses that the masking misses, and the security headers of every answer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/Credentials.h"
#include "support/JsonText.h"
#include "support/MosquittoBroker.h"
#include "support/ProcStatus.h"
#include "support/RawHttp.h"
#include "support/SettingsBuilder.h"
#include "support/TempDir.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::bodyOf;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::parseJson;
using testsupport::RawConnection;
using testsupport::readFile;
using testsupport::SettingsBuilder;
using testsupport::statusOf;
using testsupport::TempDir;
using testsupport::UploadResult;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Starts the real binary with its API on a free loopback port and a test broker, then drives it
// from the outside with raw sockets and an HTTP client. The fixture writes the settings file,
// starts the process and waits until /api/version answers; its helpers log in by Basic header or
// session cookie and send requests of any method, or without a Content-Type at all. Two
// parameterized suites run each oversized or malformed request against a process whose peak
// resident size was just reset, and each way of checking a password against the back-off. The
// other tests cover connection limits, origin and fetch-site checks, password handling in posted
// settings, symbolic links, address masking and the headers of every answer.
constexpr const char* USER = "kelpmarrow";
constexpr const char* DEFAULT_PASSWORD = "gravel6093#";
// Salt given to restapi::hashAndSalt to build a foreign password hash that a posted settings tree
// then carries.
constexpr const char* SALT = "PEPRQ#mornvilax7";
constexpr const char* JSON_TYPE = "application/json";
// EVIL_ORIGIN is never configured; UI_ORIGIN is added to allowedOrigins in one test only, so
// everywhere else it counts as foreign too.
constexpr const char* EVIL_ORIGIN = "http://evil.example";
constexpr const char* UI_ORIGIN = "http://ui.example:9000";
// Topic the subscriber watches for the data of the import source named Press1 in the
// slow-connection test.
constexpr const char* DATA_TOPIC = "vantrel/Press1/dc/all";
constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;
// How far the peak resident size may rise above the idle one during an attack.
constexpr long MEMORY_ALLOWANCE_KB = 20 * 1024;
// The API keeps at most this many connections; the process's other descriptors (log, broker,
// listener, event loop) come on top, with room to spare.
constexpr size_t CONNECTION_LIMIT = 512;
// The flood test's bound is idle descriptors + 512 + 16; with 20 descriptors idle, the process may
// hold at most 548.
constexpr size_t DESCRIPTOR_ROOM = 16;

// Builds {"username": USER, "password": password} as styled JSON, the body of POST /api/login; the
// guessing tests pass wrong passwords through it as well.
std::string loginBody(const std::string& password) {
    Json::Value body;
    body["username"] = USER;
    body["password"] = password;
    return body.toStyledString();
}

// The status line and header lines of an answer, for failure messages.
std::string headOf(const std::string& answer) {
    // find returns npos when no blank line ends the head, and min then caps the cut at 600
    // characters, so a failure message never carries a whole body or a huge head.
    return answer.substr(0, std::min(answer.find("\r\n\r\n"), size_t{600}));
}

// The head, then `count` times the piece, then the tail, then nothing.
std::function<std::string()> stream(const std::string& head, const std::string& piece,
                                    uint64_t count, const std::string& tail) {
    // The mutable counter makes each call return the next part: with count 2, the calls give head,
    // piece, piece, tail, and an empty string on every call after that.
    return [=, handedOut = uint64_t{0}]() mutable -> std::string {
        const uint64_t index = handedOut++;
        if (index == 0) {
            return head;
        }
        if (index <= count) {
            return piece;
        }
        return index == count + 1 ? tail : "";
    };
}

std::string repeated(const std::string& text, size_t times) {
    std::string out;
    // Reserving the final size up front avoids repeated growth; repeated("0,", 524288) builds one
    // MiB in a single allocation.
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A gzip stream that inflates to `size` zero bytes; about a thousandth of that goes on the wire.
std::string gzipOfZeros(uint64_t size) {
    // windowBits 15 + 16 asks zlib for a gzip wrapper instead of a raw zlib stream, and memLevel 9
    // gives it the most memory for the best ratio; on failure the empty result is caught by the
    // caller's ASSERT.
    z_stream deflater{};
    if (deflateInit2(&deflater, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return "";
    }
    // Input goes in one MiB of zeros at a time, so the size is rounded up to whole MiB: 64 MiB
    // takes 64 rounds of the loop.
    std::string zeros(MIB, '\0');
    std::string out;
    std::vector<unsigned char> buffer(64 * KIB);
    for (uint64_t done = 0; done < size; done += zeros.size()) {
        deflater.next_in = reinterpret_cast<Bytef*>(zeros.data());
        deflater.avail_in = static_cast<uInt>(zeros.size());
        // Only the last block is fed with Z_FINISH, which flushes everything and writes the gzip
        // trailer; earlier blocks use Z_NO_FLUSH and may leave output pending inside zlib.
        const int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
        // Drains output in 64 KiB steps; a buffer left full (avail_out 0) means more may be
        // pending, so the loop repeats until deflate leaves room in it.
        do {
            deflater.next_out = buffer.data();
            deflater.avail_out = static_cast<uInt>(buffer.size());
            deflate(&deflater, flush);
            out.append(reinterpret_cast<const char*>(buffer.data()),
                       buffer.size() - deflater.avail_out);
        } while (deflater.avail_out == 0);
    }
    deflateEnd(&deflater);
    return out;
}

// A recording of one channel that lasts for minutes at the pace of a file import.
std::string longRecording(long lines) {
    // Eight header rows describe the one channel; after them comes one row per sample.
    std::string text =
        "Date;2024-06-12;\nAxis;X;\nKey;Speed;\nUnit;rpm;\nName;Speed;\nType;int;\n"
        "Description;speed;\nSource;PLC;\n";
    for (long i = 0; i < lines; ++i) {
        // Row i gets the time i/100 with two decimals built from single digits: i = 1234 gives
        // "12.34;1234;", so 60000 rows span nearly 600 seconds of samples.
        text += std::to_string(i / 100) + "." + std::to_string(i % 100 / 10) +
                std::to_string(i % 10) + ";" + std::to_string(i) + ";\n";
    }
    return text;
}

// The real binary with the API on 127.0.0.1:port, a broker for its MQTT sink and the web UI's
// files in its tree, and the ways in of a caller: HTTP Basic and the session cookie.
class ApiHardeningEndToEnd : public testing::Test {
  protected:
    // Copies the UI's files from the source tree into the process's build tree before any test
    // starts it, so every test has a public folder to serve and to plant links in.
    ApiHardeningEndToEnd() {
        fs::copy(fs::path(VANTREL_SOURCE_DIR) / "helper/UI/public", buildPublicDir(),
                 fs::copy_options::recursive);
    }

    // The template with the API on 127.0.0.1:port, the broker of the test and no sources.
    Json::Value settings() const {
        // noSources leaves vantrelSources empty, so the tests that need sources append their own
        // to the returned tree.
        return SettingsBuilder(vantrel).api(port).broker(broker.address()).noSources().tree();
    }

    // Starts the binary with these settings and waits until the API answers.
    void start(const Json::Value& document) {
        // The settings file is written before the start, since the process reads its settings when
        // it starts.
        writeFile(vantrel.settingsFile(), document.toStyledString());
        vantrel.start();
        // Polls for up to 60 s, each attempt through a fresh client, until /api/version returns
        // 200; on failure the message carries the process log.
        const bool up = waitUntil(
            [&] {
                const auto result = client()->Get("/api/version");
                return result && result->status == 200;
            },
            60s);
        ASSERT_TRUE(up) << "the API of the binary never answered on 127.0.0.1:" << port << "\n"
                        << vantrel.logText();
    }

    // Each call gives a fresh client, so no kept-alive connection is shared between requests; one
    // timeout bounds connect, read and write, 30 s by default and 5 s where a test measures that
    // the API still answers under load.
    std::unique_ptr<httplib::Client> client(time_t timeoutSeconds = 30) const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_connection_timeout(timeoutSeconds);
        c->set_read_timeout(timeoutSeconds);
        c->set_write_timeout(timeoutSeconds);
        return c;
    }

    // Basic header for USER with the given password, the default one when none is passed.
    static httplib::Headers basic(const std::string& password = DEFAULT_PASSWORD) {
        return {httplib::make_basic_authentication_header(USER, password)};
    }

    // Logs in through POST /api/login; the "Cookie" header of the session, or nothing when the
    // login was refused.
    std::optional<httplib::Headers> sessionCookie(
        const std::string& password = DEFAULT_PASSWORD) const {
        // Any status other than 200, including 401 and 429, yields nothing, which the password
        // tests use to tell an accepted login from a refused one.
        const auto result = client()->Post("/api/login", loginBody(password), JSON_TYPE);
        if (!result || result->status != 200) {
            return std::nullopt;
        }
        const std::string setCookie = result->get_header_value("Set-Cookie");
        // Keeps only "name=value" by cutting at the first ';', dropping attributes such as Path; a
        // cookie without attributes is kept whole, since find then gives npos.
        return httplib::Headers{{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
    }

    // The settings as GET /api/getSettings shows them to a logged-in caller ("***" masks).
    Json::Value shownSettings(const httplib::Headers& login = basic()) const {
        // A failure is recorded but the test goes on with a null Json::Value, so a caller that
        // changes the tree and posts it fails later at its own status check.
        const auto result = client()->Get("/api/getSettings", login);
        if (!result || result->status != 200) {
            ADD_FAILURE() << "GET /api/getSettings failed: "
                          << (result ? std::to_string(result->status) : "no answer");
            return Json::Value();
        }
        return parseJson(result->body);
    }

    // One request of any method; a POST without a content type goes out as text/plain.
    httplib::Result send(const std::string& method, const std::string& path,
                         const httplib::Headers& headers, const std::string& body = "",
                         const std::string& contentType = "") const {
        // GET and OPTIONS go through the client's own calls, which ignore body and contentType;
        // any other method is built as a Request, so any method name can be sent.
        auto c = client();
        if (method == "GET") {
            return c->Get(path.c_str(), headers);
        }
        if (method == "OPTIONS") {
            return c->Options(path.c_str(), headers);
        }
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.headers = headers;
        request.body = body;
        if (!contentType.empty()) {
            request.set_header("Content-Type", contentType);
        }
        return c->send(request);
    }

    // The status of a request that carries no Content-Type header (the HTTP client would add
    // one of its own); 0 without an answer.
    int statusWithoutContentType(const std::string& method, const std::string& path,
                                 const httplib::Headers& headers, const std::string& body) const {
        // Connection: close and an exact Content-Length make the server answer once and end; the
        // credentials follow as header lines, and the blank line that closes the head is added
        // when sending.
        std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n";
        for (const auto& [name, value] : headers) {
            request += name + ": " + value + "\r\n";
        }
        RawConnection connection(port);
        if (!connection.connected() || !connection.send(request + "\r\n" + body)) {
            return 0;
        }
        // Only the head is read, within 30 s, and statusOf takes the status from it.
        return statusOf(connection.readHead(30s));
    }

    // The copy filled by the constructor; the trailing slash lets callers append file names
    // directly.
    std::string buildPublicDir() const { return vantrel.root() + "/build/helper/UI/public/"; }
    std::string servedPublicDir() const {
        // The folder the running process serves from; a link planted here after the start is never
        // mirrored, only placed.
        return vantrel.devFiles() + "apps/vantrel/helper/UI/public/";
    }
    std::string descriptionFile() const {
        return vantrel.devFiles() + "settings/vantrel/Settings/description.json";
    }
    // Reads the hash straight from the settings file on disk, not through the API, so it shows
    // what was stored, unaffected by any masking.
    std::string storedPasswordHash() const {
        return parseJson(readFile(
            vantrel.settingsFile()))["expert"]["restFullService"]["settingsPassword"]
            .asString();
    }

    // Declared in this order, the broker is built before the process and destroyed after it.
    MosquittoBroker broker;
    VantrelProcess vantrel;
    // Picked when the fixture is built; start, client and the raw connections all use this one
    // port.
    int port = testsupport::freeLoopbackPort();
};

// ---- memory without a login ----------------------------------------------------------------

// Sends the stream and expects the answer's status, then the connection to be closed when
// `closes` says so.
void expectRefusal(int port, const std::function<std::string()>& pieces, int status, bool closes) {
    // The failure message reports from UploadResult how many bytes went out, whether all of them
    // did, whether the server closed and whether the 60 s ran out.
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected()) << "no connection to 127.0.0.1:" << port;
    const UploadResult result = connection.upload(pieces, 60s);
    EXPECT_EQ(statusOf(result.answer), status)
        << result.bytesSent << " bytes sent" << (result.sentEverything ? " (all of them)" : "")
        << (result.closedByPeer ? ", closed by the server" : "")
        << (result.timedOut ? ", no answer within 60 s" : "") << "; answer:\n"
        << headOf(result.answer);
    // When closes is set, a close seen during the upload and a close within 10 s after the answer
    // both count.
    if (closes) {
        EXPECT_TRUE(result.closedByPeer || connection.waitForClose(10s))
            << "the connection stayed open after the answer";
    }
}

// Heads without the blank line that ends them: each case appends its own headers and the empty
// line.
const std::string LOGIN_HEAD =
    "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
const std::string VERSION_HEAD = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// 256 MiB in chunks: refused after the head (411), or the connection closed, never read to the
// end.
void chunkedBody(int port, const std::string&) {
    // Each chunk announces hex 10000, that is 65536 bytes, and carries 64 KiB of 'a'; 256 MiB / 64
    // KiB gives 4096 chunks, then the last-chunk marker.
    const std::string chunk = "10000\r\n" + std::string(64 * KIB, 'a') + "\r\n";
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected()) << "no connection to 127.0.0.1:" << port;
    const UploadResult result =
        connection.upload(stream(LOGIN_HEAD + "Transfer-Encoding: chunked\r\n\r\n", chunk,
                                 256 * MIB / (64 * KIB), "0\r\n\r\n"),
                          60s);
    // An answer or a close must come before the whole stream is sent; an answer, if there is one,
    // must be 411.
    EXPECT_FALSE(result.timedOut) << "neither an answer nor a close within 60 s; "
                                  << result.bytesSent << " bytes sent";
    EXPECT_FALSE(result.sentEverything)
        << "the server read the whole chunked body of 256 MiB; answer:\n"
        << headOf(result.answer);
    if (!result.answer.empty()) {
        EXPECT_EQ(statusOf(result.answer), 411) << headOf(result.answer);
    }
}

// A compressed body that inflates to 64 MiB.
void gzipBody(int port, const std::string&) {
    // 64 MiB of zeros compress to roughly 64 KiB, and that small size is what Content-Length
    // announces, so only the encoding can lead to the refusal; 415 is expected without a close.
    const std::string body = gzipOfZeros(64 * MIB);
    ASSERT_FALSE(body.empty()) << "zlib made no gzip stream";
    expectRefusal(port,
                  stream(LOGIN_HEAD + "Content-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n",
                         body, 1, ""),
                  415, false);
}

// A JSON array of 15 MiB with its length announced; the login takes at most 4 KiB.
void largeJsonBody(int port, const std::string&) {
    // Each piece is "0," times 524288, one MiB; 15 pieces plus "[" and "0]" give 15728643 bytes,
    // announced up front so the length alone can draw the 413.
    const std::string piece = repeated("0,", MIB / 2);
    const uint64_t length = 1 + 15 * piece.size() + 2;  // "[" pieces "0]"
    expectRefusal(port,
                  stream(LOGIN_HEAD + "Content-Length: " + std::to_string(length) + "\r\n\r\n[",
                         piece, 15, "0]"),
                  413, false);
}

void millionHeaders(int port, const std::string&) {
    // Each piece holds 10000 header lines of 13 bytes and is sent 100 times: a million lines,
    // about 13 MB, before the closing blank line.
    expectRefusal(port, stream(VERSION_HEAD, repeated("X-Filler: a\r\n", 10000), 100, "\r\n"), 431,
                  true);
}

// Short lines, but more than 100 of them.
void hundredAndOneHeaderLines(int port, const std::string&) {
    // Host plus 100 filler lines make 101 header lines of 13 bytes each, far under any size limit,
    // so only a count of lines can refuse it.
    expectRefusal(port, stream(VERSION_HEAD, "X-Filler: a\r\n", 100, "\r\n"), 431, true);
}

// Host and 17 header lines of 1 KiB each: fewer than 100 lines, but more than 16 KiB of head.
void seventeenKibHead(int port, const std::string&) {
    // Each line is 10 + 1000 + 2 = 1012 bytes; 17 of them make 17204 bytes, over 16384, while 18
    // lines stay far under 100.
    expectRefusal(port,
                  stream(VERSION_HEAD, "X-Filler: " + std::string(1000, 'a') + "\r\n", 17, "\r\n"),
                  431, true);
}

// A thousand ranges that each cover the whole file: the whole file once, no multipart.
void thousandRanges(int port, const std::string& publicDir) {
    // Reads the file from the build tree's copy, the one the served file is compared against; an
    // empty read means the copy lacks it.
    const std::string file = readFile(publicDir + "js/status.js");
    ASSERT_FALSE(file.empty()) << publicDir << "js/status.js is missing";
    // bytes=0-,0-,... asks for 1000 ranges that each run to the end of the file; a multipart
    // answer would repeat the file 1000 times.
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 1000; ++i) {
        ranges += ",0-";
    }
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected()) << "no connection to 127.0.0.1:" << port;
    ASSERT_TRUE(connection.send("GET /js/status.js HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " +
                                ranges + "\r\nConnection: close\r\n\r\n"));
    const std::string answer = connection.readUntilClosed(30s);
    EXPECT_EQ(statusOf(answer), 200) << headOf(answer);
    // 4 KiB of slack covers the status line and the headers; a second copy of the file would
    // exceed it for any file over 4 KiB.
    EXPECT_LE(answer.size(), file.size() + 4 * KIB)
        << "an answer of " << answer.size() << " bytes for a file of " << file.size() << " bytes:\n"
        << headOf(answer);
    // Comparing whole bodies rules out both a cut-short body and a multipart wrapper around the
    // file.
    EXPECT_TRUE(bodyOf(answer) == file) << "the body is not the file, once";
}

// A named plain function, so the instantiation below can pass the cases as values and use the name
// as each test's suffix.
struct Attack {
    const char* name;
    // Sends the attack to the port and checks the answer; the folder holds the files served.
    void (*run)(int port, const std::string& publicDir);
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class UnauthenticatedAttack : public ApiHardeningEndToEnd,
                              public testing::WithParamInterface<Attack> {};

}  // namespace

TEST_P(UnauthenticatedAttack, IsRefusedWithoutFillingTheMemory) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    std::this_thread::sleep_for(2s);  // the start's own allocations are over
    const pid_t pid = vantrel.pid();
    // VmRSS now is the baseline; 0 means the status file had no such line, which would make the
    // comparison below meaningless.
    const long idle = testsupport::residentKilobytes(pid);
    ASSERT_GT(idle, 0) << "no VmRSS in /proc/" << pid << "/status";
    // The peak so far is the start's; from here on it is the attack's.
    ASSERT_TRUE(testsupport::resetPeakResident(pid))
        << "/proc/" << pid << "/clear_refs refused to reset the peak resident size";

    // Each case gets the build tree's copy of the UI files, the one thousandRanges reads its
    // expected body from.
    GetParam().run(port, buildPublicDir());

    ASSERT_TRUE(vantrel.running()) << "the service ended during the attack\n" << vantrel.logText();
    const long peak = testsupport::peakResidentKilobytes(pid);
    // The rise from idle to peak must stay within 20480 kB: an idle size of 30000 kB allows a peak
    // of at most 50480 kB.
    EXPECT_LE(peak - idle, MEMORY_ALLOWANCE_KB)
        << "resident " << idle << " kB idle, peak " << peak << " kB during the attack";
    // A fresh request after the case shows that the server still accepts work.
    const auto after = client()->Get("/api/version");
    ASSERT_TRUE(after) << "the API does not answer after the attack";
    EXPECT_EQ(after->status, 200);
}

// The lambda names each instance after its case, e.g.
// ApiHardeningEndToEnd/UnauthenticatedAttack.IsRefusedWithoutFillingTheMemory/GzipBody.
INSTANTIATE_TEST_SUITE_P(
    ApiHardeningEndToEnd, UnauthenticatedAttack,
    testing::Values(Attack{"ChunkedBodyOf256MiB", chunkedBody}, Attack{"GzipBody", gzipBody},
                    Attack{"JsonArrayOf15MiB", largeJsonBody},
                    Attack{"MillionHeaders", millionHeaders},
                    Attack{"HundredAndOneHeaderLines", hundredAndOneHeaderLines},
                    Attack{"HeadOf17KiB", seventeenKibHead},
                    Attack{"ThousandRanges", thousandRanges}),
    [](const testing::TestParamInfo<Attack>& attack) { return std::string(attack.param.name); });

// ---- slow and idle connections -----------------------------------------------------------

namespace {

// Connections that hold the API's attention: `idle` ones that send nothing and `trickling`
// ones that send one byte of a head without end every second, from a thread of their own. A
// connection the server closes is opened again at the next turn, so the load lasts as long as
// the object.
class SlowClients {
  public:
    // Every connection is opened on the calling thread before the worker starts, so the load is in
    // place when the constructor returns; m_sent holds one counter per trickling connection.
    SlowClients(int port, size_t idle, size_t trickling) : m_port(port) {
        for (size_t i = 0; i < idle; ++i) {
            m_idle.emplace_back(port);
        }
        for (size_t i = 0; i < trickling; ++i) {
            m_trickling.emplace_back(port);
            m_sent.push_back(0);
        }
        m_thread = std::thread([this] { run(); });
    }

    // Setting m_stop under the lock and then notifying lets the worker's wait predicate see it at
    // once instead of after the next second; join then waits for a turn already in progress.
    ~SlowClients() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // Copying is removed, since the worker thread holds this.
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

  private:
    // "GET /api/version ... X-Slow: aaaa..." without end.
    static char headByte(size_t index) {
        // Bytes past the fixed start are 'a' without end, so the head never gets its blank line:
        // index 0 gives 'G', and any index past the start's length gives 'a'.
        static const std::string start = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        return index < start.size() ? start[index] : 'a';
    }

    void run() {
        // The lock is held during each turn and released only while waiting, so the destructor's
        // store of m_stop waits for a turn to finish.
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for returns false after 1 s without a stop, which starts the next turn, and true
        // once m_stop is set.
        while (!m_wake.wait_for(lock, 1s, [this] { return m_stop; })) {
            for (auto& connection : m_idle) {
                // A zero wait only checks; a connection the server has closed is replaced by a new
                // one to the same port.
                if (connection.waitForClose(0ms)) {
                    connection = RawConnection(m_port, 100ms);
                }
            }
            for (size_t i = 0; i < m_trickling.size(); ++i) {
                const char byte = headByte(m_sent[i]);
                // A send that fails within 100 ms replaces the connection and resets its count to
                // 0, so the new one starts its head over from "GET".
                if (m_trickling[i].send(std::string_view(&byte, 1), 100ms)) {
                    ++m_sent[i];
                } else {
                    m_trickling[i] = RawConnection(m_port, 100ms);
                    m_sent[i] = 0;
                }
            }
        }
    }

    int m_port;
    std::vector<RawConnection> m_idle;
    std::vector<RawConnection> m_trickling;
    std::vector<size_t> m_sent;  // bytes of its head each trickling connection has sent
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

TEST_F(ApiHardeningEndToEnd, IdleAndTricklingConnectionsLeaveRoomForOthersAndTheDataPath) {
    // 60000 rows give the import enough data to keep publishing for the length of the test.
    writeFile(vantrel.importDir() + "Press_2024-06-12 08.00.00.000_long.csv", longRecording(60000));
    Json::Value document = settings();
    Json::Value source;
    source["name"] = "Press1";
    source["sourceType"] = "FILEIMPORT";
    document["vantrelSources"].append(source);
    // The subscriber is made before the start, so it misses no early message.
    MqttSubscriber live(broker, DATA_TOPIC);
    ASSERT_NO_FATAL_FAILURE(start(document));
    ASSERT_TRUE(live.waitForMessages(DATA_TOPIC, 1, 60s)) << "no data message before the attack\n"
                                                          << vantrel.logText();

    // 200 idle and 20 trickling connections stay open until this object goes out of scope at the
    // end of the test.
    SlowClients attack(port, 200, 20);
    // Counting from here measures only the messages sent while the slow connections are open.
    const size_t before = live.messagesOn(DATA_TOPIC).size();
    for (const char* path : {"/api/version", "/api/status/RuntimeTests"}) {
        const auto result = client(5)->Get(path);
        EXPECT_TRUE(result && result->status == 200)
            << "GET " << path
            << " from a fresh connection got no answer within 5 s while 200 idle and 20 "
               "trickling connections were open";
    }
    EXPECT_TRUE(waitUntil([&] { return live.messagesOn(DATA_TOPIC).size() >= before + 2; }, 30s))
        << "data messages stopped reaching the broker during the attack ("
        << live.messagesOn(DATA_TOPIC).size() - before << " new in 30 s)";
}

// The whole head must arrive within 10 s; a byte every 4.5 s keeps no connection.
TEST_F(ApiHardeningEndToEnd, AHeadSentAByteEveryFourAndAHalfSecondsIsCutOff) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    const std::string head =
        "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a');
    RawConnection slow(port);
    ASSERT_TRUE(slow.connected());
    const auto end = std::chrono::steady_clock::now() + 15s;
    bool closed = false;
    // Sends one byte, then waits up to 4.5 s for a close; the loop ends on a close, a failed send
    // or the end of the 15 s. At that pace 10 s run out during the third wait, after three bytes,
    // well before 15 s.
    for (size_t i = 0; !closed; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            break;
        }
        // substr(i % head.size(), 1) wraps back to "GET" after the last 'a', but the head never
        // holds a blank line, so it is never complete.
        closed = !slow.send(head.substr(i % head.size(), 1), 1s) ||
                 slow.waitForClose(std::min<std::chrono::milliseconds>(4500ms, left));
    }
    EXPECT_TRUE(closed) << "a connection that sent a byte of its head every 4.5 s was still open "
                           "after 15 s";
}

TEST_F(ApiHardeningEndToEnd, AFloodOfSixHundredConnectionsStaysWithinTheConnectionLimit) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    const pid_t pid = vantrel.pid();
    // Descriptors of the idle process are the baseline the connection limit is added to.
    const size_t idleDescriptors = testsupport::openDescriptors(pid);
    ASSERT_GT(idleDescriptors, 0u);

    std::vector<RawConnection> flood;
    for (int i = 0; i < 600; ++i) {
        // 600 connections are 88 over CONNECTION_LIMIT, so the process must hold back or drop some
        // of them.
        flood.emplace_back(port, 0ms);
    }
    // Connections beyond a small listen backlog come in with the client's SYN retries (after
    // 1, 3, 7 and 15 s), so the count is watched for a while.
    size_t peak = 0;
    // The predicate turns true only once the bound is broken, so waitUntil keeps sampling the peak
    // for the full 20 s unless the check is about to fail.
    waitUntil(
        [&] {
            peak = std::max(peak, testsupport::openDescriptors(pid));
            return peak > idleDescriptors + CONNECTION_LIMIT + DESCRIPTOR_ROOM;
        },
        20s);
    EXPECT_LE(peak, idleDescriptors + CONNECTION_LIMIT + DESCRIPTOR_ROOM)
        << idleDescriptors << " descriptors idle, " << peak << " with 600 connections open";

    // While the flood is still open: a place frees up at the latest when the oldest head is
    // overdue.
    const bool answered = waitUntil(
        [&] {
            // Each attempt is a new client with 5 s timeouts, retried for up to 30 s while the
            // flood stays open.
            const auto result = client(5)->Get("/api/version");
            return result && result->status == 200;
        },
        30s);
    EXPECT_TRUE(answered) << "GET /api/version got no answer within 30 s of the flood";
    ASSERT_TRUE(vantrel.running()) << vantrel.logText();
}

// ---- cross-origin reads --------------------------------------------------------------------

namespace {

struct Read {
    const char* method;
    const char* path;
};

// A preflight OPTIONS for a guarded path sits beside the plain reads, so neither kind may grant
// another origin.
const Read CROSS_ORIGIN_READS[] = {
    {"GET", "/api/logs/getServiceLog"},
    {"GET", "/api/status/top"},
    {"GET", "/api/version"},
    {"GET", "/metrics"},
    {"OPTIONS", "/api/getSettings"},
};

// Headers of a CORS preflight for a POST with a JSON body; the same set goes with every method in
// the list.
httplib::Headers fromOrigin(const std::string& origin) {
    return {{"Origin", origin},
            {"Access-Control-Request-Method", "POST"},
            {"Access-Control-Request-Headers", "Content-Type"}};
}

}  // namespace

TEST_F(ApiHardeningEndToEnd, ReadsFromAnotherOriginCarryNoAllowOrigin) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    for (const auto& read : CROSS_ORIGIN_READS) {
        SCOPED_TRACE(std::string(read.method) + " " + read.path);
        const auto result = send(read.method, read.path, fromOrigin(EVIL_ORIGIN));
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"))
            << "Access-Control-Allow-Origin: "
            << result->get_header_value("Access-Control-Allow-Origin");
    }
}

TEST_F(ApiHardeningEndToEnd, AnAllowedOriginIsEchoedAndNoOther) {
    Json::Value document = settings();
    // UI_ORIGIN is added before the start, since the settings are read when the process starts.
    document["expert"]["restFullService"]["allowedOrigins"].append(UI_ORIGIN);
    ASSERT_NO_FATAL_FAILURE(start(document));
    for (const auto& read : CROSS_ORIGIN_READS) {
        SCOPED_TRACE(std::string(read.method) + " " + read.path);
        const auto allowed = send(read.method, read.path, fromOrigin(UI_ORIGIN));
        ASSERT_TRUE(allowed);
        EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), UI_ORIGIN);
        // Vary must name Origin, so a cache never hands an answer made for one origin to another.
        EXPECT_NE(allowed->get_header_value("Vary").find("Origin"), std::string::npos)
            << "Vary: " << allowed->get_header_value("Vary");
        const auto other = send(read.method, read.path, fromOrigin(EVIL_ORIGIN));
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"))
            << "Access-Control-Allow-Origin: "
            << other->get_header_value("Access-Control-Allow-Origin");
    }
}

// ---- same-site request forgery -------------------------------------------------------------

namespace {

enum class Login { SessionCookie, Basic };

const char* nameOf(Login login) {
    return login == Login::SessionCookie ? "session cookie" : "HTTP Basic";
}

struct Change {
    const char* method;
    const char* path;
    std::string body;
};

// Headers added on top of valid credentials, each set enough on its own to make a change count as
// foreign.
struct Forgery {
    const char* name;
    httplib::Headers headers;
};

}  // namespace

TEST_F(ApiHardeningEndToEnd, ChangesFromAnotherSiteOrWithoutJsonAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    const auto cookie = sessionCookie();
    ASSERT_TRUE(cookie) << "the login failed";
    // Hash and tree are taken before any forged request, so the checks at the end compare against
    // the state before them.
    const std::string passwordBefore = storedPasswordHash();
    Json::Value forgedSettings = shownSettings();
    // A real tree from the API with one marked field, so only the origin checks, not the content,
    // can decide the refusal.
    forgedSettings["expert"]["restFullService"]["restServiceDocsLink"] = "http://forged.example/";

    // The restart comes last: were it accepted, nothing after it would be answered.
    const std::vector<Change> changes = {
        {"POST", "/api/setSettings", forgedSettings.toStyledString()},
        {"POST", "/api/setDescription", R"({"forged": true})"},
        {"POST", "/api/password",
         R"({"oldPassword": "gravel6093#", "newPassword": "Forged-password-1"})"},
        {"GET", "/api/restartApp", ""},
        {"POST", "/api/restartApp", "{}"},
    };
    // Another port of the same host is another origin; same-site and cross-site must both be
    // refused, and only same-origin passes, as the next test shows.
    const std::vector<Forgery> forgeries = {
        {"Origin of another port of the host", {{"Origin", "http://127.0.0.1:1"}}},
        {"Sec-Fetch-Site: same-site", {{"Sec-Fetch-Site", "same-site"}}},
        {"Sec-Fetch-Site: cross-site", {{"Sec-Fetch-Site", "cross-site"}}},
    };
    for (const auto& change : changes) {
        for (const Login login : {Login::SessionCookie, Login::Basic}) {
            // Both kinds of login go through the same checks; the cookie was taken once before the
            // loop.
            const httplib::Headers credentials = login == Login::Basic ? basic() : *cookie;
            for (const auto& forgery : forgeries) {
                SCOPED_TRACE(std::string(change.method) + " " + change.path + " with " +
                             nameOf(login) + " and " + forgery.name);
                httplib::Headers headers = credentials;
                headers.insert(forgery.headers.begin(), forgery.headers.end());
                const auto result = send(change.method, change.path, headers, change.body,
                                         std::string(change.method) == "POST" ? JSON_TYPE : "");
                ASSERT_TRUE(result);
                EXPECT_EQ(result->status, 403) << result->body;
            }
            // A GET has no body whose content type could be checked.
            if (std::string(change.method) != "POST") {
                continue;
            }
            SCOPED_TRACE(std::string(change.method) + " " + change.path + " with " + nameOf(login));
            // Without any forgery header a POST must still get 415 when its type is text/plain or
            // absent, even with credentials that would otherwise succeed.
            const auto plain =
                send(change.method, change.path, credentials, change.body, "text/plain");
            ASSERT_TRUE(plain);
            EXPECT_EQ(plain->status, 415) << "Content-Type: text/plain; " << plain->body;
            EXPECT_EQ(
                statusWithoutContentType(change.method, change.path, credentials, change.body), 415)
                << "no Content-Type";
        }
    }

    // A restart follows an accepted request within 2 s.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(vantrel.running()) << "a refused restart request ended the process";
    // Settings, description and password hash on disk must show no trace of any forged or wrongly
    // typed request.
    EXPECT_EQ(readFile(vantrel.settingsFile()).find("forged.example"), std::string::npos);
    EXPECT_EQ(readFile(descriptionFile()).find("forged"), std::string::npos);
    EXPECT_EQ(storedPasswordHash(), passwordBefore);
}

// What the web UI sends: JSON, its own origin (or none from a script or tool).
TEST_F(ApiHardeningEndToEnd, JsonChangesFromTheSameOriginOrWithoutOriginAreAccepted) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    const auto cookie = sessionCookie();
    ASSERT_TRUE(cookie) << "the login failed";
    const std::string ownOrigin = "http://127.0.0.1:" + std::to_string(port);
    const std::vector<Forgery> origins = {
        {"its own Origin", {{"Origin", ownOrigin}, {"Sec-Fetch-Site", "same-origin"}}},
        {"no Origin", {}},
    };
    // A new marker per combination, accepted-1 to accepted-4, proves that each of the four
    // requests was stored itself, not an earlier one.
    int mark = 0;
    for (const Login login : {Login::SessionCookie, Login::Basic}) {
        for (const auto& origin : origins) {
            SCOPED_TRACE(std::string(nameOf(login)) + " and " + origin.name);
            httplib::Headers headers = login == Login::Basic ? basic() : *cookie;
            headers.insert(origin.headers.begin(), origin.headers.end());
            const std::string marker = "accepted-" + std::to_string(++mark);

            const auto description =
                send("POST", "/api/setDescription", headers, "{\"" + marker + "\": 1}", JSON_TYPE);
            ASSERT_TRUE(description);
            EXPECT_EQ(description->status, 200) << description->body;
            EXPECT_NE(readFile(descriptionFile()).find(marker), std::string::npos);

            // shownSettings logs in with Basic, whatever the headers here, so the tree is read
            // fresh before each store.
            Json::Value tree = shownSettings();
            tree["expert"]["restFullService"]["restServiceDocsLink"] =
                "http://" + marker + ".example/";
            const auto stored =
                send("POST", "/api/setSettings", headers, tree.toStyledString(), JSON_TYPE);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->status, 200) << stored->body;
            EXPECT_NE(readFile(vantrel.settingsFile()).find(marker), std::string::npos);
        }
    }
}

TEST_F(ApiHardeningEndToEnd, ARestartPostedAsJsonEndsTheProcessWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    // A restart posted as JSON with Basic is accepted, after which the process must end within 30
    // s with exit status 0.
    const auto result = send("POST", "/api/restartApp", basic(), "{}", JSON_TYPE);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(vantrel.waitForExit(30s), 0) << vantrel.logText();
}

// ---- password guessing ---------------------------------------------------------------------

namespace {

enum class Guess { Login, BasicOnGetSettings };

const char* nameOf(Guess guess) { return guess == Guess::Login ? "Login" : "BasicOnGetSettings"; }

void PrintTo(Guess guess, std::ostream* out) { *out << nameOf(guess); }

class PasswordGuessing : public ApiHardeningEndToEnd, public testing::WithParamInterface<Guess> {
  protected:
    // Login posts JSON to /api/login; BasicOnGetSettings sends the password as Basic to a guarded
    // read, so the back-off is checked on both ways a password reaches the API.
    httplib::Result attempt(const std::string& password) const {
        if (GetParam() == Guess::Login) {
            return client()->Post("/api/login", loginBody(password), JSON_TYPE);
        }
        return client()->Get("/api/getSettings", basic(password));
    }
};

}  // namespace

TEST_P(PasswordGuessing, FiveWrongPasswordsAreFollowedByABackOff) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    // Five wrong passwords each get 401; the sixth attempt, with the right password, must then get
    // 429.
    for (int i = 1; i <= 5; ++i) {
        const auto wrong = attempt("wrong-" + std::to_string(i));
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 401) << "wrong password " << i;
    }
    const auto throttled = attempt(DEFAULT_PASSWORD);
    ASSERT_TRUE(throttled);
    EXPECT_EQ(throttled->status, 429) << "the right password right after five wrong ones";
    const std::string retryAfter = throttled->get_header_value("Retry-After");
    // Retry-After must be one to three digits, so stoi cannot throw: "30" passes, while "" and
    // "3.5" do not.
    ASSERT_TRUE(!retryAfter.empty() && retryAfter.size() < 4 &&
                std::all_of(retryAfter.begin(), retryAfter.end(),
                            [](char c) { return c >= '0' && c <= '9'; }))
        << "Retry-After: \"" << retryAfter << "\" is not a number of seconds";
    const int seconds = std::stoi(retryAfter);
    ASSERT_LE(seconds, 60) << "a back-off of " << seconds << " s after five wrong passwords";

    // Waiting the announced seconds plus 1 s must be enough for the right password to pass again.
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + 1s);
    const auto after = attempt(DEFAULT_PASSWORD);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << "the right password once the back-off of " << seconds
                                  << " s was over";
}

INSTANTIATE_TEST_SUITE_P(ApiHardeningEndToEnd, PasswordGuessing,
                         testing::Values(Guess::Login, Guess::BasicOnGetSettings),
                         [](const testing::TestParamInfo<Guess>& guess) {
                             return std::string(nameOf(guess.param));
                         });

TEST_F(ApiHardeningEndToEnd, TheDefaultPasswordWarningIsShownOnlyAfterALogin) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    // Waiting for the warning in the log first means its absence from the open tail is hidden, not
    // yet to be written.
    ASSERT_TRUE(vantrel.waitForLog("default password")) << vantrel.logText();
    // A count of 100000 asks for the whole tail without a login; it may answer, but must not carry
    // the warning.
    const auto open = client()->Get("/api/logs/getServiceLog?count=100000");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->body.find("default password"), std::string::npos)
        << "the open log tail tells that the default password is in use";
    const auto loggedIn = client()->Get("/api/logs/getServiceLog?count=100000", basic());
    ASSERT_TRUE(loggedIn);
    EXPECT_EQ(loggedIn->status, 200);
    EXPECT_NE(loggedIn->body.find("default password"), std::string::npos);
}

// ---- password reverts through a posted settings tree ---------------------------------------

TEST_F(ApiHardeningEndToEnd, ATreePostedWithoutThePasswordKeepsTheChangedOne) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    const std::string changed = "Changed-password-7";
    // The password is changed through its own endpoint, then a tree without the settingsPassword
    // member is posted; the stored hash must stay the changed one.
    const auto change =
        send("POST", "/api/password", basic(),
             R"({"oldPassword": "gravel6093#", "newPassword": "Changed-password-7"})", JSON_TYPE);
    ASSERT_TRUE(change);
    ASSERT_EQ(change->status, 200) << change->body;

    Json::Value tree = shownSettings(basic(changed));
    tree["expert"]["restFullService"].removeMember("settingsPassword");
    const auto stored =
        send("POST", "/api/setSettings", basic(changed), tree.toStyledString(), JSON_TYPE);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << stored->body;

    EXPECT_TRUE(sessionCookie(changed)) << "the changed password no longer logs in";
    EXPECT_FALSE(sessionCookie(DEFAULT_PASSWORD)) << "the default password is back";
}

TEST_F(ApiHardeningEndToEnd, AnotherPasswordHashInAPostedTreeEndsEverySession) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    const auto cookie = sessionCookie();
    ASSERT_TRUE(cookie) << "the login failed";
    Json::Value tree = shownSettings(*cookie);
    // A different valid hash stands for a new password, so every session opened under the old one,
    // this one included, must end.
    tree["expert"]["restFullService"]["settingsPassword"] =
        restapi::hashAndSalt("Other-password-8", SALT);
    const auto stored = send("POST", "/api/setSettings", *cookie, tree.toStyledString(), JSON_TYPE);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;

    const auto afterwards = client()->Get("/api/getSettings", *cookie);
    ASSERT_TRUE(afterwards);
    EXPECT_EQ(afterwards->status, 401) << "the session outlived the change of the password hash";
}

TEST_F(ApiHardeningEndToEnd, AMaskWithoutAStoredSecretIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    // A "***" mask means keep the stored secret, but a new source has none, so a mask in its
    // address and one in its password member must each give 400 and never reach the file.
    const std::vector<std::pair<const char*, const char*>> newSources = {
        {"address", R"({"name": "New", "sourceType": "OPC", "samplingRate": 1,
                        "address": "opc.tcp://u:***@h:4840"})"},
        {"password member", R"({"name": "New", "sourceType": "OPC", "samplingRate": 1,
                                "address": "opc.tcp://h:4840", "password": "***"})"},
    };
    for (const auto& [where, source] : newSources) {
        SCOPED_TRACE(std::string("a mask in the new source's ") + where);
        Json::Value tree = shownSettings();
        tree["vantrelSources"].append(parseJson(source));
        const auto stored =
            send("POST", "/api/setSettings", basic(), tree.toStyledString(), JSON_TYPE);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, 400) << stored->body;
        EXPECT_EQ(readFile(vantrel.settingsFile()).find("***"), std::string::npos)
            << "a mask was stored as a secret";
    }
}

// ---- symbolic links ------------------------------------------------------------------------

TEST_F(ApiHardeningEndToEnd, LinksOutOfTheServedFoldersAreNotFollowed) {
    const std::string secret = "secret-text-4711";
    TempDir outside("vantrel-outside");
    writeFile(outside.path() + "/secret.txt", secret);
    // The same text in a file and in a folder outside lets one find catch a leak through either
    // link.
    writeFile(outside.path() + "/folder/secret.txt", secret);
    // Planted in the build tree: the start mirrors it into the served folder.
    fs::create_symlink(outside.path() + "/secret.txt", buildPublicDir() + "planted.txt");
    fs::create_directory_symlink(outside.path() + "/folder", buildPublicDir() + "planted-folder");
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    // Planted in the served folder itself, and as the rotated service log.
    fs::create_symlink(outside.path() + "/secret.txt", servedPublicDir() + "late.txt");
    // The rotated log is replaced by a link to the settings file, which holds the password hash;
    // the log tail must not follow it.
    fs::remove(vantrel.serviceLogDir() + "ServiceLog.1.txt");
    fs::create_symlink(vantrel.settingsFile(), vantrel.serviceLogDir() + "ServiceLog.1.txt");

    const std::vector<std::pair<const char*, const char*>> links = {
        {"/planted.txt", "a file link in the build's UI folder"},
        {"/planted-folder/secret.txt", "a folder link in the build's UI folder"},
        {"/late.txt", "a file link in the served UI folder"},
    };
    for (const auto& [path, what] : links) {
        SCOPED_TRACE(std::string(what) + ": GET " + path);
        const auto result = client()->Get(path);
        ASSERT_TRUE(result);
        // Any status is allowed, so long as the secret text is absent from the body.
        EXPECT_EQ(result->body.find(secret), std::string::npos) << "status " << result->status;
    }
    // symlink_status looks at the link itself, so existence here means the link was copied,
    // whether or not it resolves.
    EXPECT_FALSE(fs::exists(fs::symlink_status(servedPublicDir() + "planted-folder")))
        << "the folder link was mirrored into the helper directory";

    const auto tail = client()->Get("/api/logs/getServiceLog?count=100000", basic());
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->body.find("settingsPassword"), std::string::npos)
        << "the log tail followed ServiceLog.1.txt to the settings file";
}

// ---- passwords in source addresses -----------------------------------------------------------

TEST_F(ApiHardeningEndToEnd, PasswordsInSourceAddressesAreMaskedEverywhere) {
    Json::Value document = settings();
    // Press4 uses an address with a scheme and a '/' inside the password; Press5 has no scheme, so
    // the masking must find user:password@ in both forms.
    for (const auto& [name, address] : std::vector<std::pair<const char*, const char*>>{
             {"Press4", "opc.tcp://user:pa/ss@127.0.0.1:1"}, {"Press5", "u2:pw@127.0.0.1:2"}}) {
        Json::Value source;
        source["name"] = name;
        source["sourceType"] = "OPC";
        source["address"] = address;
        source["samplingRate"] = 1;
        source["node"].append(parseJson(R"({"key": "Speed", "path": "ns=2;s=Speed"})"));
        document["vantrelSources"].append(source);
    }
    ASSERT_NO_FATAL_FAILURE(start(document));
    // Waits for Press5, the last source, to appear before any view is read.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto all = client()->Get("/api/status/all");
            return all && all->body.find("Press5") != std::string::npos;
        },
        60s))
        << "the sources never showed in GET /api/status/all\n"
        << vantrel.logText();

    struct View {
        const char* name;
        std::function<std::string()> text;
        // Metrics and the log may leave addresses out, so there only the absence of the passwords
        // is checked.
        bool showsAddresses;
    };
    const std::vector<View> views = {
        {"GET /api/getSettings",
         [&] {
             const auto r = client()->Get("/api/getSettings", basic());
             return r ? r->body : "";
         },
         true},
        {"GET /api/status/all",
         [&] {
             const auto r = client()->Get("/api/status/all");
             return r ? r->body : "";
         },
         true},
        {"GET /metrics",
         [&] {
             const auto r = client()->Get("/metrics");
             return r ? r->body : "";
         },
         false},
        {"the service log", [&] { return vantrel.logText(); }, false},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.name);
        const std::string text = view.text();
        // An empty text would pass the absence checks without proving anything, so it fails the
        // view.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find("pa/ss"), std::string::npos);
        EXPECT_EQ(text.find(":pw@"), std::string::npos);
        if (view.showsAddresses) {
            // The user part stays and only the password becomes "***".
            EXPECT_NE(text.find("user:***@"), std::string::npos);
            EXPECT_NE(text.find("u2:***@"), std::string::npos);
        }
    }
}

// ---- security headers ----------------------------------------------------------------------

TEST_F(ApiHardeningEndToEnd, EveryAnswerCarriesTheSecurityHeaders) {
    ASSERT_NO_FATAL_FAILURE(start(settings()));
    struct Answer {
        const char* method;
        const char* path;
        int status;  // 0: any
    };
    // Static files, API reads, metrics, a redirect, a refusal, an unknown page and a preflight, so
    // each kind of answer must carry the headers.
    const Answer answers[] = {
        {"GET", "/", 200},
        {"GET", "/index.html", 200},
        {"GET", "/js/api.js", 200},
        {"GET", "/api/version", 200},
        {"GET", "/api/status/all", 200},
        {"GET", "/metrics", 200},
        {"GET", "/api/Docs", 302},
        {"GET", "/api/getSettings", 401},
        {"GET", "/no/such/page", 302},
        {"OPTIONS", "/api/getSettings", 0},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(std::string(answer.method) + " " + answer.path);
        // No credentials are sent, so the 401 answer is checked for the headers too.
        const auto result = send(answer.method, answer.path, {});
        ASSERT_TRUE(result);
        if (answer.status != 0) {
            EXPECT_EQ(result->status, answer.status);
        }
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
        // Only the presence of a Content-Security-Policy is required; its value is not checked.
        EXPECT_FALSE(result->get_header_value("Content-Security-Policy").empty());
    }
}
