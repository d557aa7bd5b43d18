// The real binary meets a store an earlier run left behind and something damaged since: a cursor
// that does not fit, a record header with flipped bytes, a record cut short, a folder that has
// become read-only, a full disk. Whatever it is, every intact record reaches the broker in order,
// every sample given up is counted (in the log, in vantrel_sink_samples_dropped_total and by
// message 105) and no file is deleted whose packets were neither sent nor counted.
//
// The store is written once per suite by the real binary, replaying a recording while its broker
// cannot be reached; each case copies it, damages the copy by flipping or cutting bytes of its
// segment files, and starts the binary on it with a broker that is there (or comes back).
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <sys/mount.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "output/StoreFolderName.h"
#include "support/MosquittoBroker.h"
#include "support/PrometheusText.h"
#include "support/ReplayedRecording.h"
#include "support/SelfDiagnosis.h"
#include "support/SettingsBuilder.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::Arrivals;
using testsupport::BrokerOptions;
using testsupport::endMarks;
using testsupport::linesOf;
using testsupport::missing;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::readFile;
using testsupport::Recording;
using testsupport::SubscriberOptions;
using testsupport::TempDir;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

constexpr const char* SOURCE = "Press1";
// Six packets of 500 samples (the last one ends with the end-of-file sample), with 20 channels
// some 200 kB each.
const Recording STORED{8, 2999, 20};
// What the binary replays while it sends the stored packets: it goes out behind them.
const Recording NEWER{9, 499, 20};

struct StoredRecord {
    uint64_t offset;
    uint64_t bytes;
    long firstLine;
    long samples;
};

// The records of a segment file, from their headers (the current form: 28 bytes, the content
// length at 4, the samples at 8).
std::vector<StoredRecord> recordsOf(const std::string& file) {
    const std::string bytes = readFile(file);
    std::vector<StoredRecord> records;
    long line = 0;
    for (uint64_t at = 0; at + 28 <= bytes.size();) {
        uint32_t length = 0;
        uint32_t samples = 0;
        std::memcpy(&length, bytes.data() + at + 4, 4);
        std::memcpy(&samples, bytes.data() + at + 8, 4);
        records.push_back({at, 28 + length, line, samples});
        line += samples;
        at += 28 + length;
    }
    return records;
}

std::vector<std::string> filesIn(const std::string& folder, const std::string& ending) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void flipBytes(const std::string& file, uint64_t offset, int count) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    for (int i = 0; i < count; ++i) {
        io.seekg(static_cast<std::streamoff>(offset) + i);
        const int byte = io.get();
        io.seekp(static_cast<std::streamoff>(offset) + i);
        io.put(static_cast<char>(byte ^ 0xA5));
    }
}

// Samples the log counts as lost: the loss lines of the writer.
long lostInLog(const std::string& log) {
    long lost = 0;
    const std::regex lossLine(
        "MQTT sink 0 : (?:([0-9]+) samples of source Press1 in [0-9]+ packets are lost|the store "
        "is full: dropped the ([0-9]+) oldest samples|([0-9]+) samples of source Press1 could "
        "not be sent before the stop)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), lossLine);
         it != std::sregex_iterator(); ++it) {
        for (int group = 1; group <= 3; ++group) {
            if ((*it)[group].matched) lost += std::stol((*it)[group].str());
        }
    }
    return lost;
}

// A tmpfs mounted for one case (the store's folder on a disk of its own), unmounted at the end.
class SmallDisk {
  public:
    SmallDisk(const std::string& at, const std::string& size) : m_at(at) {
        fs::create_directories(at);
        m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        if (!m_mounted) m_error = std::strerror(errno);
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }
    bool makeReadOnly() {
        return ::mount("tmpfs", m_at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    std::string m_at;
    bool m_mounted = false;
    std::string m_error;
};

struct Expectation {
    std::vector<int> delivered;  // records of the stored run that arrive, by position
    long lostSamples = 0;
    const char* logged = "";    // a warning the log must hold ("" none)
    bool storeWarning = false;  // message 115 is raised
    bool damagedKept = false;   // a segment is kept as .damaged
};

class StoreDamageEndToEnd : public testing::Test {
  protected:
    // Both suites of this file share the broker and the stored run; they live until the end.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        if (pristine) return;
        broker = std::make_unique<MosquittoBroker>(persistentBroker());
        pristine = std::make_unique<TempDir>("vantrel-pristine-store");
        // Written by the binary itself: no broker, so every packet goes to disk.
        VantrelProcess writer;
        writeFile(writer.importDir() + STORED.fileName(), STORED.text());
        writeSettings(writer, "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()));
        writer.start();
        const std::string folder = storeFolder(writer);
        const bool replayed = writer.waitForLog("All files are processed", 120s);
        uint64_t bytes = 0;
        auto unchangedSince = std::chrono::steady_clock::now();
        const bool settled = waitUntil(
            [&] {
                uint64_t now = 0;
                for (const auto& name : filesIn(folder, ".seg"))
                    now += fs::file_size(folder + "/" + name);
                if (now != bytes) {
                    bytes = now;
                    unchangedSince = std::chrono::steady_clock::now();
                }
                return bytes > 0 && std::chrono::steady_clock::now() - unchangedSince > 6s;
            },
            60s);
        writer.signal(SIGTERM);
        writer.waitForExit(60s);
        setupProblem =
            !replayed || !settled ? "the store was not written:\n" + writer.logText() : "";
        std::error_code error;
        fs::copy(folder, pristine->path(), fs::copy_options::recursive, error);
        if (error) setupProblem += "cannot copy " + folder + ": " + error.message();
    }

    void SetUp() override {
        ASSERT_EQ(setupProblem, "");
        const auto segments = filesIn(pristine->path(), ".seg");
        ASSERT_EQ(segments.size(), 1u);
        segment = segments.front();
        records = recordsOf(pristine->path() + "/" + segment);
        ASSERT_EQ(records.size(), 6u);
        for (const auto& record : records) ASSERT_EQ(record.samples, 500);
        writeFile(vantrel.importDir() + NEWER.fileName(), NEWER.text());
        port = writeSettings(vantrel, broker->address());
    }

    static BrokerOptions persistentBroker() {
        BrokerOptions options;
        options.persistence = true;
        return options;
    }

    static int writeSettings(VantrelProcess& process, const std::string& brokerAddress) {
        const int restPort = testsupport::freeLoopbackPort();
        testsupport::SettingsBuilder(process)
            .broker(brokerAddress)
            .api(restPort)
            .fileImport(SOURCE)
            .write(process);
        return restPort;
    }

    static std::string storeFolder(const VantrelProcess& process) {
        return process.devFiles() + "store/vantrel/" + StoreFolderName::forSource(SOURCE);
    }

    int restPort() const { return port; }

    // The codes of the self-diagnosis messages active now.
    std::set<int> activeCodes() const {
        // Empty while the document is not ready: asked again.
        return testsupport::activeMessageCodes(restPort(), &lastDiagnosisAnswer)
            .value_or(std::set<int>());
    }

    std::optional<double> droppedMetric() const {
        httplib::Client client("127.0.0.1", restPort());
        client.set_connection_timeout(2);
        client.set_read_timeout(10);
        const auto result = client.Get("/metrics");
        if (!result || result->status != 200) return std::nullopt;
        std::vector<std::string> problems;
        return testsupport::parseExposition(result->body, problems)
            .value("vantrel_sink_samples_dropped_total", {{"source", SOURCE}, {"index", "0"}});
    }

    std::string copyStore() const {
        const std::string folder = storeFolder(vantrel);
        fs::create_directories(folder);
        fs::copy(pristine->path(), folder, fs::copy_options::recursive);
        return folder;
    }

    // Starts the binary on the damaged store (`brokerAway`: with the broker stopped until the
    // replay has reached the writer) and checks what arrives and what is counted.
    void runAndCheck(const Expectation& expected, bool brokerAway = false,
                     const std::function<void()>& beforeStop = {}) {
        SubscriberOptions options;
        options.clientId =
            "vantrel-damage-" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
        options.persistentSession = true;
        MqttSubscriber subscriber(*broker, "vantrel/Press1/dc/#", options);
        Arrivals arrivals(subscriber, "vantrel/Press1/dc/", {"Speed"});
        if (brokerAway) broker->stop();
        const int64_t runStart = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        vantrel.start();
        std::set<int> seen;
        const auto look = [&] {
            const std::set<int> now = activeCodes();
            seen.insert(now.begin(), now.end());
        };
        if (expected.lostSamples > 0) {
            waitUntil(
                [&] {
                    look();
                    return seen.count(105) > 0;
                },
                30s);
        }
        if (brokerAway) {
            EXPECT_TRUE(vantrel.waitForLog("All files are processed", 60s)) << vantrel.logText();
            std::this_thread::sleep_for(7s);  // the last packet goes out after 5 s without input
            broker->start();
        }
        const bool complete = waitUntil(
            [&] {
                look();
                arrivals.update();
                return linesOf(arrivals, NEWER, "Speed").size() ==
                           static_cast<size_t>(NEWER.lines) &&
                       !endMarks(arrivals, "Speed", runStart).empty();
            },
            120s);
        EXPECT_TRUE(complete) << vantrel.logText();
        // Settled: nothing more arrives.
        std::this_thread::sleep_for(2s);
        arrivals.update();

        std::set<long> expectedLines;
        for (int r : expected.delivered) {
            for (long line = records[static_cast<size_t>(r)].firstLine;
                 line < records[static_cast<size_t>(r)].firstLine + 500 && line < STORED.lines;
                 ++line) {
                expectedLines.insert(line);
            }
        }
        const std::set<long> arrived = linesOf(arrivals, STORED, "Speed");
        EXPECT_EQ(arrived, expectedLines) << "missing: " << missing(arrived, 0, STORED.lines);
        // In order: every stored line before every newer one, ascending.
        long previous = -1;
        bool newerSeen = false;
        for (const auto& sample : arrivals.samples()) {
            if (NEWER.lineOf(sample.timestamp)) newerSeen = true;
            const auto line = STORED.lineOf(sample.timestamp);
            if (!line) continue;
            EXPECT_FALSE(newerSeen) << "line " << *line << " of the stored run after newer data";
            EXPECT_GT(*line, previous) << "out of order";
            previous = *line;
        }
        EXPECT_EQ(missing(linesOf(arrivals, NEWER, "Speed"), 0, NEWER.lines), "");
        const bool lastDelivered = std::find(expected.delivered.begin(), expected.delivered.end(),
                                             5) != expected.delivered.end();
        EXPECT_EQ(endMarks(arrivals, "Speed").size(), lastDelivered ? 2u : 1u);

        const std::string log = vantrel.logText();
        EXPECT_EQ(lostInLog(log), expected.lostSamples) << log;
        EXPECT_EQ(droppedMetric().value_or(-1), static_cast<double>(expected.lostSamples));
        look();
        EXPECT_EQ(seen.count(105) > 0, expected.lostSamples > 0) << "message 105 (data loss)";
        std::string codes;
        for (int code : seen) codes += std::to_string(code) + " ";
        EXPECT_EQ(seen.count(115) > 0, expected.storeWarning)
            << "message 115 (store degraded); seen: " << codes << "\n"
            << lastDiagnosisAnswer;
        if (*expected.logged != '\0') {
            EXPECT_NE(log.find(expected.logged), std::string::npos) << log;
        }

        if (beforeStop) beforeStop();
        vantrel.signal(SIGTERM);
        EXPECT_EQ(vantrel.waitForExit(60s), 0) << vantrel.logText();
    }

    static std::unique_ptr<MosquittoBroker> broker;
    static std::unique_ptr<TempDir> pristine;
    static std::string setupProblem;

    VantrelProcess vantrel;
    int port = 0;
    mutable std::string lastDiagnosisAnswer;
    std::string segment;
    std::vector<StoredRecord> records;
};

std::unique_ptr<MosquittoBroker> StoreDamageEndToEnd::broker;
std::unique_ptr<TempDir> StoreDamageEndToEnd::pristine;
std::string StoreDamageEndToEnd::setupProblem;

struct DamageCase {
    const char* name;
    std::function<void(const std::string& folder, const std::string& segment,
                       const std::vector<StoredRecord>& records)>
        damage;
    Expectation expected;
};

const DamageCase DAMAGE_CASES[] = {
    {"CursorPastTheStore",
     [](const std::string& folder, const std::string&, const std::vector<StoredRecord>&) {
         writeFile(folder + "/cursor", "99 12345\n");
     },
     {{0, 1, 2, 3, 4, 5}, 0, "points past the last segment", false, false}},
    {"CursorInsideARecord",
     [](const std::string& folder, const std::string& segment, const std::vector<StoredRecord>& r) {
         writeFile(folder + "/cursor", std::to_string(std::stoull(segment.substr(0, 16))) + " " +
                                           std::to_string(r[1].offset + 1000) + "\n");
     },
     {{0, 1, 2, 3, 4, 5}, 0, "does not point at the start of a record", false, false}},
    {"MissingCursor",
     [](const std::string& folder, const std::string&, const std::vector<StoredRecord>&) {
         fs::remove(folder + "/cursor");
     },
     {{0, 1, 2, 3, 4, 5}, 0, "is missing or unreadable", false, false}},
    {"FlippedHeaderOfTheSecondRecord",
     [](const std::string& folder, const std::string& segment, const std::vector<StoredRecord>& r) {
         flipBytes(folder + "/" + segment, r[1].offset, 8);
     },
     {{0, 2, 3, 4, 5}, 500, "hold no readable record (500 samples)", false, true}},
    {"TruncatedLastRecord",
     [](const std::string& folder, const std::string& segment, const std::vector<StoredRecord>& r) {
         fs::resize_file(folder + "/" + segment, r[5].offset + r[5].bytes / 2);
     },
     {{0, 1, 2, 3, 4}, 500, "nothing readable follows", false, false}},
};

class StoreDamageCases : public StoreDamageEndToEnd,
                         public testing::WithParamInterface<DamageCase> {};

}  // namespace

TEST_P(StoreDamageCases, EveryIntactRecordArrivesAndEveryLossIsCounted) {
    const std::string folder = copyStore();
    GetParam().damage(folder, segment, records);
    ASSERT_NO_FATAL_FAILURE(runAndCheck(GetParam().expected));
    // Nothing deleted that was neither sent nor counted: what was read is gone, damage is kept.
    EXPECT_TRUE(filesIn(folder, ".seg").empty());
    EXPECT_EQ(!filesIn(folder, ".damaged").empty(), GetParam().expected.damagedKept);
}

INSTANTIATE_TEST_SUITE_P(StoreDamage, StoreDamageCases, testing::ValuesIn(DAMAGE_CASES),
                         [](const testing::TestParamInfo<DamageCase>& c) {
                             return std::string(c.param.name);
                         });

// The folder became read-only with packets in it: they are published (and stay, as they cannot
// be marked as sent), new packets wait in memory, and message 115 says so.
TEST_F(StoreDamageEndToEnd, AReadOnlyStoreWithHeldSamplesIsPublished) {
    SmallDisk disk(vantrel.devFiles() + "store/vantrel", "64m");
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs for the store (" << disk.error()
                                << "); this test needs CAP_SYS_ADMIN";
    const std::string folder = copyStore();
    ASSERT_TRUE(disk.makeReadOnly()) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(runAndCheck({{0, 1, 2, 3, 4, 5}, 0, "cannot be written", true, false}));
    EXPECT_EQ(filesIn(folder, ".seg").size(), 1u) << "a read-only folder keeps its files";
}

// The disk is full: packets that cannot be written wait in memory while the broker is away and
// go out when it is back, behind the stored ones; nothing is lost.
TEST_F(StoreDamageEndToEnd, AFullDiskKeepsPacketsInMemory) {
    const uint64_t stored = fs::file_size(pristine->path() + "/" + segment);
    SmallDisk disk(vantrel.devFiles() + "store/vantrel",
                   std::to_string((stored / 4096 + 8) * 4096));
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs for the store (" << disk.error()
                                << "); this test needs CAP_SYS_ADMIN";
    const std::string folder = copyStore();
    {
        // Whatever room is left is taken.
        std::ofstream filler(vantrel.devFiles() + "store/vantrel/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    // Once there is room again, the warning goes, although the broker takes every packet and
    // nothing is written to the store meanwhile.
    const auto roomAgain = [&] {
        fs::remove(vantrel.devFiles() + "store/vantrel/filler");
        EXPECT_TRUE(waitUntil([&] { return activeCodes().count(115) == 0; }, 90s))
            << lastDiagnosisAnswer;
    };
    ASSERT_NO_FATAL_FAILURE(runAndCheck(
        {{0, 1, 2, 3, 4, 5}, 0, "No space left on device", true, false}, true, roomAgain));
}
