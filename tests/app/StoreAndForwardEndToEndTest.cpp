// The real binary keeps the samples it cannot publish while its broker is away: through a long
// outage, over an orderly stop, over a crash, and within the bound of its store.
//
// Every run replays recordings whose samples are told apart by their timestamps
// (support/ReplayedRecording.h). The broker keeps its sessions over a restart and the
// subscriber has a persistent QoS 1 session, so what the broker took arrives even when the
// subscriber is reconnecting; samples may arrive twice, none may be missing.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "output/StoreFolderName.h"
#include "support/MosquittoBroker.h"
#include "support/ReplayedRecording.h"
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
using testsupport::SAMPLES_PER_PACKET;
using testsupport::strays;
using testsupport::SubscriberOptions;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace fs = boost::filesystem;

namespace {

constexpr const char* SOURCE = "Press1";

int64_t wallMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The ranges of consecutive lines in the set.
std::vector<std::pair<long, long>> runsOf(const std::set<long>& lines) {
    std::vector<std::pair<long, long>> runs;
    for (long line : lines) {
        if (runs.empty() || runs.back().second != line) {
            runs.emplace_back(line, line + 1);
        } else {
            runs.back().second = line + 1;
        }
    }
    return runs;
}

// From message `fromMessage` on, the channel's samples of `held` arrive in order and before
// any of `newer`: each is a duplicate of one that arrived before, or newer than all before it.
// Returns the first few breaks of that rule ("" when there is none).
std::string orderBreaks(const Arrivals& arrivals, const std::string& channel, const Recording& held,
                        const Recording& newer, size_t fromMessage) {
    std::set<long> seen;
    long newest = -1;
    bool newerStarted = false;
    std::ostringstream out;
    int breaks = 0;
    for (const auto& sample : arrivals.samples()) {
        if (sample.channel != channel) {
            continue;
        }
        const auto line = held.lineOf(sample.timestamp);
        if (sample.message < fromMessage) {
            if (line) {
                seen.insert(*line);
                newest = std::max(newest, *line);
            }
            continue;
        }
        if (newer.lineOf(sample.timestamp)) {
            newerStarted = true;
            continue;
        }
        if (!line || seen.count(*line) != 0) {
            continue;
        }
        std::string problem;
        if (newerStarted) {
            problem = "arrived after newer data";
        } else if (*line < newest) {
            problem = "arrived after line " + std::to_string(newest);
        }
        if (!problem.empty() && ++breaks <= 5) {
            out << " line " << *line << " " << problem << ";";
        }
        seen.insert(*line);
        newest = std::max(newest, *line);
    }
    return out.str();
}

std::vector<std::string> segmentFiles(const std::string& folder) {
    std::vector<std::string> names;
    boost::system::error_code error;
    if (!fs::is_directory(folder, error)) {
        return names;
    }
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".seg") {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

uint64_t segmentBytes(const std::string& folder) {
    uint64_t bytes = 0;
    for (const auto& name : segmentFiles(folder)) {
        boost::system::error_code error;
        const auto size = fs::file_size(folder + "/" + name, error);
        bytes += error ? 0 : size;
    }
    return bytes;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The first match of the pattern in the text, with its groups; empty when there is none.
std::smatch firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch match;
    std::regex_search(text, match, std::regex(pattern));
    return match;
}

class StoreAndForwardEndToEnd : public testing::Test {
  protected:
    void SetUp() override { ::setenv("TZ", "UTC", 1); }  // the start times in the file names
    void TearDown() override { ::unsetenv("TZ"); }

    void writeRecording(const Recording& recording) {
        writeFile(vantrel.importDir() + recording.fileName(), recording.text());
    }

    void removeRecording(const Recording& recording) {
        fs::remove(vantrel.importDir() + recording.fileName());
    }

    void writeSettings(bool allChannel, const Json::Value& storeKeys = Json::Value()) {
        testsupport::SettingsBuilder(vantrel)
            .broker(broker.address())
            .allChannel(allChannel)
            .mqtt(storeKeys)
            .api(testsupport::freeLoopbackPort())
            .fileImport(SOURCE)
            .write(vantrel);
    }

    // The store folder when the settings name none.
    std::string defaultStoreFolder() const {
        return vantrel.devFiles() + "store/vantrel/" + StoreFolderName::forSource(SOURCE);
    }

    // The service log over all its rotated files, oldest first: it only grows, also over a
    // restart, so a length taken earlier marks where later lines begin.
    std::string serviceLog() const {
        std::string text;
        for (int i = 30; i >= 1; --i) {
            text += readFile(vantrel.serviceLogDir() + "ServiceLog." + std::to_string(i) + ".txt");
        }
        return text + vantrel.logText();
    }

    bool waitForServiceLog(const std::string& part, std::chrono::seconds timeout) const {
        return waitUntil([&] { return serviceLog().find(part) != std::string::npos; }, timeout);
    }

    // Reads the arrivals until the condition holds on them; it is tested again only when
    // something new arrived.
    bool waitForArrivals(Arrivals& arrivals, const std::function<bool()>& done,
                         std::chrono::seconds timeout) {
        bool first = true;
        return waitUntil(
            [&] {
                const bool changed = arrivals.update();
                if (!changed && !first) {
                    return false;
                }
                first = false;
                return done();
            },
            timeout);
    }

    // Starts the service on the recording, lets the broker go away once samples arrive and
    // waits until the whole replay has reached the writer: the source is done and the store's
    // files have stopped growing (the newest packets stay in memory).
    void replayIntoAnOutage(Arrivals& arrivals, const Recording& recording) {
        vantrel.start();
        ASSERT_TRUE(waitForArrivals(
            arrivals, [&] { return linesOf(arrivals, recording, "Speed").size() >= 200; }, 90s))
            << serviceLog();
        broker.stop();
        ASSERT_TRUE(waitForServiceLog("All files are processed", 90s)) << serviceLog();
        uint64_t bytes = 0;
        auto unchangedSince = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil(
            [&] {
                const uint64_t now = segmentBytes(defaultStoreFolder());
                if (now != bytes) {
                    bytes = now;
                    unchangedSince = std::chrono::steady_clock::now();
                }
                return bytes > 0 && std::chrono::steady_clock::now() - unchangedSince > 3s;
            },
            60s))
            << "segment files in " << defaultStoreFolder() << ": "
            << segmentFiles(defaultStoreFolder()).size() << "\n"
            << serviceLog();
    }

    // Replaces the recording, brings the broker back and starts the service again. Returns the
    // number of messages that had arrived before.
    size_t startAgain(Arrivals& arrivals, const Recording& previous, const Recording& next) {
        removeRecording(previous);
        writeRecording(next);
        broker.start();
        EXPECT_TRUE(subscriber.running()) << subscriber.errors();
        arrivals.update();
        const size_t before = arrivals.messages();
        vantrel.start();
        return before;
    }

    void stopService() {
        vantrel.signal(SIGTERM);
        EXPECT_EQ(vantrel.waitForExit(60s), 0) << serviceLog();
    }

    static BrokerOptions persistentBroker() {
        BrokerOptions options;
        options.persistence = true;
        return options;
    }
    static SubscriberOptions persistentSubscriber() {
        SubscriberOptions options;
        options.clientId = "vantrel-e2e-collector";
        options.persistentSession = true;
        return options;
    }

    MosquittoBroker broker{persistentBroker()};
    MqttSubscriber subscriber{broker, "vantrel/Press1/dc/#", persistentSubscriber()};
    VantrelProcess vantrel;
};

// Parameter: all-channel mode (one message a packet) or per-channel mode.
class StoreAndForwardModes : public StoreAndForwardEndToEnd,
                             public testing::WithParamInterface<bool> {
  protected:
    std::vector<std::string> channels() const { return {"Speed", "T001"}; }
};

}  // namespace

TEST_P(StoreAndForwardModes, ABrokerOutageOf45SecondsInTheMiddleOfAReplayLosesNoSample) {
    // About two minutes of replay; with the end-of-file sample 12000 samples, 24 packets.
    const Recording recording{8, 11999};
    writeRecording(recording);
    writeSettings(GetParam());
    Arrivals arrivals(subscriber);
    vantrel.start();

    ASSERT_TRUE(waitForArrivals(
        arrivals, [&] { return linesOf(arrivals, recording, "Speed").size() >= 1500; }, 90s))
        << linesOf(arrivals, recording, "Speed").size() << " lines arrived\n"
        << serviceLog();

    broker.stop();
    std::this_thread::sleep_for(45s);
    ASSERT_EQ(serviceLog().find("All files are processed"), std::string::npos)
        << "the replay was over before the broker came back";
    broker.start();
    ASSERT_TRUE(subscriber.running())
        << "mosquitto_sub ended while the broker was away: " << subscriber.errors();

    const auto complete = [&] {
        for (const auto& channel : channels()) {
            if (linesOf(arrivals, recording, channel).size() <
                    static_cast<size_t>(recording.lines) ||
                endMarks(arrivals, channel).empty()) {
                return false;
            }
        }
        return true;
    };
    const bool done = waitForArrivals(arrivals, complete, 240s);
    for (const auto& channel : channels()) {
        const std::set<long> lines = linesOf(arrivals, recording, channel);
        EXPECT_EQ(lines.size(), static_cast<size_t>(recording.lines))
            << channel << ": " << missing(lines, 0, recording.lines);
        EXPECT_EQ(endMarks(arrivals, channel).size(), 1u) << channel;
    }
    EXPECT_EQ(strays(arrivals, {recording}), "");
    EXPECT_TRUE(done) << serviceLog();
    const std::string log = serviceLog();
    EXPECT_EQ(log.find("the store is full"), std::string::npos);
    EXPECT_EQ(log.find("are lost"), std::string::npos);
    EXPECT_TRUE(vantrel.running());
    stopService();
}

TEST_P(StoreAndForwardModes, SamplesHeldAtAnOrderlyStopGoOutFirstAtTheNextStart) {
    // 1499 lines and the end-of-file sample: three packets, two of them held when it stops.
    const Recording first{8, 1499};
    const Recording second{9, 499};  // the next start replays a later recording
    writeRecording(first);
    writeSettings(GetParam());
    Arrivals arrivals(subscriber);
    ASSERT_NO_FATAL_FAILURE(replayIntoAnOutage(arrivals, first));

    vantrel.signal(SIGTERM);
    ASSERT_EQ(vantrel.waitForExit(60s), 0) << serviceLog();
    const std::string firstRun = serviceLog();
    const std::smatch kept =
        firstMatch(firstRun,
                   "MQTT sink 0 : ([0-9]+) samples of source Press1 kept in the store at (.+) for "
                   "the next start");
    ASSERT_FALSE(kept.empty()) << firstRun;
    const long keptSamples = std::stol(kept[1].str());
    EXPECT_GE(keptSamples, SAMPLES_PER_PACKET);
    EXPECT_EQ(withoutTrailingSlash(kept[2].str()), defaultStoreFolder());
    EXPECT_EQ(firstRun.find("are lost"), std::string::npos) << firstRun;

    const int64_t secondRunStart = wallMicros();
    const size_t secondRunFrom = startAgain(arrivals, first, second);
    const auto secondComplete = [&] {
        for (const auto& channel : channels()) {
            if (linesOf(arrivals, second, channel).size() < static_cast<size_t>(second.lines) ||
                endMarks(arrivals, channel, secondRunStart).empty()) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(waitForArrivals(arrivals, secondComplete, 120s)) << serviceLog();
    const std::string secondRun = serviceLog().substr(firstRun.size());
    const std::smatch announced =
        firstMatch(secondRun,
                   "MQTT sink 0 : ([0-9]+) samples of source Press1 from an earlier run are in "
                   "the store at (.+); they go out before new data");
    ASSERT_FALSE(announced.empty()) << secondRun;
    EXPECT_EQ(std::stol(announced[1].str()), keptSamples);
    EXPECT_EQ(withoutTrailingSlash(announced[2].str()), defaultStoreFolder());

    for (const auto& channel : channels()) {
        SCOPED_TRACE(channel);
        // All of the first recording, its end-of-file sample too; the kept samples are its
        // newest and arrived in the second run, before the second recording.
        EXPECT_EQ(missing(linesOf(arrivals, first, channel), 0, first.lines), "");
        EXPECT_EQ(endMarks(arrivals, channel).size(), 2u);
        EXPECT_EQ(missing(linesOf(arrivals, first, channel, secondRunFrom),
                          first.lines + 1 - keptSamples, first.lines),
                  "")
            << keptSamples << " kept";
        EXPECT_EQ(orderBreaks(arrivals, channel, first, second, secondRunFrom), "");
        EXPECT_EQ(missing(linesOf(arrivals, second, channel), 0, second.lines), "");
    }
    EXPECT_EQ(strays(arrivals, {first, second}), "");
    EXPECT_EQ(secondRun.find("are lost"), std::string::npos) << secondRun;
    EXPECT_TRUE(vantrel.running());
    stopService();
}

INSTANTIATE_TEST_SUITE_P(StoreAndForward, StoreAndForwardModes, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                             return mode.param ? std::string("AllChannel")
                                               : std::string("PerChannel");
                         });

TEST_F(StoreAndForwardEndToEnd, AServiceKilledDuringAnOutageLosesNothingItsStoreHasWritten) {
    // 1499 lines and the end-of-file sample: three packets, two of them held when it is killed.
    const Recording first{8, 1499};
    const Recording second{9, 499};
    writeRecording(first);
    writeSettings(true);
    Arrivals arrivals(subscriber);
    ASSERT_NO_FATAL_FAILURE(replayIntoAnOutage(arrivals, first));

    vantrel.signal(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !vantrel.running(); }, 20s));
    EXPECT_FALSE(segmentFiles(defaultStoreFolder()).empty());
    const size_t firstRunLog = serviceLog().size();

    const int64_t secondRunStart = wallMicros();
    const size_t secondRunFrom = startAgain(arrivals, first, second);
    const auto secondComplete = [&] {
        return linesOf(arrivals, second, "Speed").size() >= static_cast<size_t>(second.lines) &&
               !endMarks(arrivals, "Speed", secondRunStart).empty();
    };
    EXPECT_TRUE(waitForArrivals(arrivals, secondComplete, 120s)) << serviceLog();
    const std::string secondRun = serviceLog().substr(firstRunLog);

    // While the broker is away every packet goes to disk, and the kill came after the store's
    // files had stopped growing: nothing may be gone.
    const long mustArrive = first.lines;
    for (const auto& channel : {"Speed", "T001"}) {
        SCOPED_TRACE(channel);
        const std::set<long> lines = linesOf(arrivals, first, channel);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(missing(lines, 0, *lines.rbegin() + 1), "");
        EXPECT_EQ(missing(lines, 0, mustArrive), "");
        EXPECT_EQ(orderBreaks(arrivals, channel, first, second, secondRunFrom), "");
        EXPECT_EQ(missing(linesOf(arrivals, second, channel), 0, second.lines), "");
    }
    EXPECT_EQ(strays(arrivals, {first, second}), "");

    const std::smatch announced =
        firstMatch(secondRun,
                   "MQTT sink 0 : ([0-9]+) samples of source Press1 from an earlier run are in "
                   "the store at ");
    ASSERT_FALSE(announced.empty()) << secondRun;
    EXPECT_GT(std::stol(announced[1].str()), 0);
    EXPECT_EQ(secondRun.find("damaged records"), std::string::npos) << secondRun;
    EXPECT_EQ(secondRun.find("are lost"), std::string::npos) << secondRun;
    EXPECT_TRUE(vantrel.running());
    stopService();
}

TEST_F(StoreAndForwardEndToEnd, AFullStoreDropsTheOldestSamplesAndPublishingGoesOn) {
    // 100 channels: some half a megabyte a packet, a packet every five seconds, so a store of
    // one megabyte is full with the third packet of the outage, long before the replay ends.
    const Recording recording{8, 3999, 100};
    writeRecording(recording);
    const std::string storeFolder = vantrel.root() + "/spool";
    Json::Value storeKeys;
    storeKeys["storeMaxMegabytes"] = 1;
    storeKeys["storeDirectory"] = storeFolder;
    writeSettings(true, storeKeys);
    Arrivals arrivals(subscriber, "vantrel/Press1/dc/", {"Speed"});
    vantrel.start();
    ASSERT_TRUE(waitForArrivals(
        arrivals, [&] { return linesOf(arrivals, recording, "Speed").size() >= 200; }, 90s))
        << serviceLog();

    broker.stop();
    arrivals.update();
    const std::set<long> beforeOutage = linesOf(arrivals, recording, "Speed");
    ASSERT_FALSE(beforeOutage.empty());
    ASSERT_TRUE(waitForServiceLog("the store is full: dropped the", 90s)) << serviceLog();
    // The store's files are in the folder the settings name (or in one per source below it).
    const bool spilled =
        !segmentFiles(storeFolder).empty() ||
        !segmentFiles(storeFolder + "/" + StoreFolderName::forSource(SOURCE)).empty();
    EXPECT_TRUE(spilled) << "no segment file in " << storeFolder;
    ASSERT_EQ(serviceLog().find("All files are processed"), std::string::npos)
        << "the replay ended during the outage; the recording is too short for this machine";
    const int64_t brokerBack = wallMicros();
    broker.start();
    ASSERT_TRUE(subscriber.running()) << subscriber.errors();

    // The end-of-file sample is read after the broker came back: publishing goes on.
    EXPECT_TRUE(waitForArrivals(
        arrivals, [&] { return !endMarks(arrivals, "Speed", brokerBack).empty(); }, 120s))
        << serviceLog();

    const std::string log = serviceLog();
    std::string lastDropLine;
    const std::regex dropLine(
        "[^\n]*MQTT sink 0 : the store is full: dropped the ([0-9]+) oldest samples of source "
        "Press1 \\(([0-9]+) dropped so far\\)");
    long droppedSoFar = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), dropLine);
         it != std::sregex_iterator(); ++it) {
        lastDropLine = (*it)[0].str();
        EXPECT_GT(std::stol((*it)[1].str()), 0) << lastDropLine;
        EXPECT_GE(std::stol((*it)[2].str()), droppedSoFar + std::stol((*it)[1].str()))
            << lastDropLine;
        droppedSoFar = std::stol((*it)[2].str());
    }
    ASSERT_FALSE(lastDropLine.empty()) << log;
    EXPECT_NE(lastDropLine.find("warn"), std::string::npos) << lastDropLine;

    // What is missing is the oldest part of what waited: one block right behind what the
    // subscriber had when the broker went away, and no more than the log counts as dropped.
    const std::set<long> lines = linesOf(arrivals, recording, "Speed");
    const auto runs = runsOf(lines);
    ASSERT_EQ(runs.size(), 2u) << missing(lines, 0, recording.lines);
    EXPECT_EQ(runs.front().first, 0);
    EXPECT_EQ(runs.back().second, recording.lines);
    const long gap = runs.back().first - runs.front().second;
    EXPECT_LE(gap, droppedSoFar);
    // Packets the broker took just before it went, but had not yet passed on, arrive later.
    EXPECT_LE(runs.front().second, *beforeOutage.rbegin() + 1 + 5 * SAMPLES_PER_PACKET)
        << "the samples dropped were not the oldest that waited";
    EXPECT_EQ(strays(arrivals, {recording}), "");
    EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
    EXPECT_TRUE(vantrel.running());
    stopService();
}
