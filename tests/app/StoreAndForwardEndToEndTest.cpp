// The real binary keeps the samples it cannot publish while its broker is away: through a long
// outage, over an orderly stop, over a crash, and within the bound of its store.
//
// Every run replays recordings whose samples are told apart by their timestamps: line i of a
// recording is 10 ms after line i - 1, its "Speed" channel holds i and every other channel
// i + 0.5. A file import replays about a hundred lines a second whatever its time column says,
// and a packet holds five seconds of that, 500 samples. The broker keeps its sessions over a
// restart and the subscriber has a persistent QoS 1 session, so what the broker took arrives
// even when the subscriber is reconnecting; samples may arrive twice, none may be missing.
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

#include "support/MosquittoBroker.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::BrokerOptions;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::readFile;
using testsupport::SubscriberOptions;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace fs = boost::filesystem;

namespace {

constexpr int64_t LINE_STEP_MICROS = 10000;
constexpr long SAMPLES_PER_PACKET = 500;
constexpr const char* SOURCE = "Press1";
constexpr const char* DATA_TOPICS = "vantrel/Press1/dc/";
constexpr double END_OF_FILE_VALUE = -9999;

int64_t wallMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

// A recording of `lines` data lines that starts on 2024-06-12 at <hour>:00 (UTC in these
// tests). Channel 0 is "Speed" (int), the others "T001", "T002", ... (double).
struct Recording {
    int hour;
    long lines;
    int channels = 2;

    std::string fileName() const {
        char name[64];
        std::snprintf(name, sizeof name, "Press_2024-06-12 %02d.00.00.000_run.csv", hour);
        return name;
    }

    int64_t start() const {
        std::tm t{};
        t.tm_year = 2024 - 1900;
        t.tm_mon = 5;
        t.tm_mday = 12;
        t.tm_hour = hour;
        return static_cast<int64_t>(timegm(&t)) * 1000000;
    }

    static std::string channelKey(int channel) {
        if (channel == 0) {
            return "Speed";
        }
        char key[16];
        std::snprintf(key, sizeof key, "T%03d", channel);
        return key;
    }

    std::string text() const {
        const std::vector<std::pair<std::string, std::function<std::string(int)>>> header{
            {"Date", [](int) { return std::string("2024-06-12"); }},
            {"Axis", [](int) { return std::string("X"); }},
            {"Key", channelKey},
            {"Unit", [](int c) { return std::string(c == 0 ? "rpm" : "C"); }},
            {"Name", channelKey},
            {"Type", [](int c) { return std::string(c == 0 ? "int" : "double"); }},
            {"Description", channelKey},
            {"Source", [](int) { return std::string("PLC"); }}};
        std::string text;
        for (const auto& [label, field] : header) {
            text += label + ";";
            for (int c = 0; c < channels; ++c) {
                text += field(c) + ";";
            }
            text += "\n";
        }
        text.reserve(text.size() + static_cast<size_t>(lines) * (12 + 8 * channels));
        for (long i = 0; i < lines; ++i) {
            const std::string index = std::to_string(i);
            const std::string hundredths = std::to_string(i % 100);
            text += std::to_string(i / 100) + (i % 100 < 10 ? ".0" : ".") + hundredths + ";" +
                    index + ";";
            for (int c = 1; c < channels; ++c) {
                text += index + ".5;";
            }
            text += "\n";
        }
        return text;
    }

    // The line a timestamp belongs to, if it belongs to this recording.
    std::optional<long> lineOf(int64_t timestamp) const {
        const int64_t offset = timestamp - start();
        const long line = std::lround(static_cast<double>(offset) / LINE_STEP_MICROS);
        // Converting the time column may cut a microsecond off.
        if (line < 0 || line >= lines || std::llabs(offset - line * LINE_STEP_MICROS) > 1) {
            return std::nullopt;
        }
        return line;
    }
};

// One sample of one channel as it reached the subscriber.
struct Arrival {
    std::string channel;
    size_t message;  // position of its message in the order of arrival
    int64_t timestamp;
    double value;
};

double numberOf(const Json::Value& value) {
    return value.isString() ? std::stod(value.asString()) : value.asDouble();
}

// The samples on the source's data topics, in the order they arrived. Reads on where the last
// update stopped, so that polling a run of many thousand messages stays cheap.
class Arrivals {
  public:
    // Only the given channels are kept (all when empty).
    explicit Arrivals(const MqttSubscriber& subscriber, std::set<std::string> channels = {})
        : m_subscriber(subscriber), m_channels(std::move(channels)) {}

    // True when messages arrived since the last update.
    bool update() {
        const auto received = m_subscriber.messagesAfter(m_offset);
        for (const auto& message : received) {
            if (message.topic.rfind(DATA_TOPICS, 0) != 0) {
                continue;
            }
            try {
                add(message.topic.substr(std::string(DATA_TOPICS).size()),
                    parse(message.payload)["body"]);
            } catch (const std::exception& e) {
                m_unreadable.push_back(message.topic + ": " + e.what());
            }
            ++m_messages;
        }
        return !received.empty();
    }

    size_t messages() const { return m_messages; }
    const std::vector<Arrival>& samples() const { return m_samples; }
    const std::vector<std::string>& unreadable() const { return m_unreadable; }

  private:
    void add(const std::string& channel, const Json::Value& body) {
        const Json::Value& stamps = body["timestamp"];
        std::vector<std::pair<std::string, const Json::Value*>> values;
        if (channel == "all") {
            for (const auto& entry : body["dataValues"]) {
                values.emplace_back(entry["key"].asString(), &entry["value"]);
            }
        } else {
            if (body["dataValues"]["key"].asString() != channel) {
                throw std::runtime_error("the message names channel " +
                                         body["dataValues"]["key"].asString());
            }
            values.emplace_back(channel, &body["dataValues"]["value"]);
        }
        for (const auto& [key, list] : values) {
            if (!m_channels.empty() && m_channels.count(key) == 0) {
                continue;
            }
            if (list->size() != stamps.size()) {
                throw std::runtime_error(std::to_string(stamps.size()) + " timestamps but " +
                                         std::to_string(list->size()) + " values of " + key);
            }
            for (Json::ArrayIndex i = 0; i < stamps.size(); ++i) {
                m_samples.push_back({key, m_messages, stamps[i].asInt64(), numberOf((*list)[i])});
            }
        }
    }

    const MqttSubscriber& m_subscriber;
    const std::set<std::string> m_channels;
    size_t m_offset = 0;
    size_t m_messages = 0;
    std::vector<Arrival> m_samples;
    std::vector<std::string> m_unreadable;
};

bool isEndOfFile(const Arrival& sample) { return sample.value <= END_OF_FILE_VALUE; }

// Whether the value is the one the recording holds at the line.
bool valueFits(const Arrival& sample, long line) {
    const double expected = static_cast<double>(line) + (sample.channel == "Speed" ? 0.0 : 0.5);
    return std::fabs(sample.value - expected) < 1e-6;
}

// The lines of the recording that arrived on the channel in messages from `fromMessage` on.
std::set<long> linesOf(const Arrivals& arrivals, const Recording& recording,
                       const std::string& channel, size_t fromMessage = 0) {
    std::set<long> lines;
    for (const auto& sample : arrivals.samples()) {
        if (sample.channel != channel || sample.message < fromMessage) {
            continue;
        }
        if (const auto line = recording.lineOf(sample.timestamp);
            line && valueFits(sample, *line)) {
            lines.insert(*line);
        }
    }
    return lines;
}

// The distinct end-of-file samples of the channel taken from the source at or after the time.
std::set<int64_t> endMarks(const Arrivals& arrivals, const std::string& channel,
                           int64_t readNotBefore = 0) {
    std::set<int64_t> marks;
    for (const auto& sample : arrivals.samples()) {
        if (sample.channel == channel && isEndOfFile(sample) && sample.timestamp >= readNotBefore) {
            marks.insert(sample.timestamp);
        }
    }
    return marks;
}

// Samples that are neither a line of one of the recordings with its value nor an end-of-file
// sample.
std::string strays(const Arrivals& arrivals, const std::vector<Recording>& recordings) {
    std::ostringstream out;
    size_t count = 0;
    for (const auto& sample : arrivals.samples()) {
        if (isEndOfFile(sample)) {
            continue;
        }
        bool known = false;
        for (const auto& recording : recordings) {
            const auto line = recording.lineOf(sample.timestamp);
            known = known || (line && valueFits(sample, *line));
        }
        if (!known && ++count <= 5) {
            out << " " << sample.channel << "@" << sample.timestamp << "=" << sample.value;
        }
    }
    for (const auto& text : arrivals.unreadable()) {
        out << " unreadable message (" << text << ")";
    }
    return count == 0 && arrivals.unreadable().empty()
               ? std::string()
               : std::to_string(count) + " stray samples:" + out.str();
}

// The lines of [from, to) that are not in the set, as ranges ("" when none is missing).
std::string missing(const std::set<long>& lines, long from, long to) {
    std::ostringstream out;
    long count = 0;
    int ranges = 0;
    for (long line = from; line < to; ++line) {
        if (lines.count(line) != 0) {
            continue;
        }
        long end = line;
        while (end < to && lines.count(end) == 0) {
            ++end;
        }
        count += end - line;
        if (++ranges <= 8) {
            out << " [" << line << ", " << end << ")";
        }
        line = end;
    }
    return count == 0 ? std::string() : std::to_string(count) + " missing:" + out.str();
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
        Json::Value settings = parse(readFile(vantrel.templatesDir() + "settings_template.json"));
        Json::Value& mqtt = settings["processing"]["sinks"]["mqttWriter"];
        mqtt["mqttAddress"] = broker.address();
        mqtt["allChannel"] = allChannel;
        for (const auto& key : storeKeys.getMemberNames()) {
            mqtt[key] = storeKeys[key];
        }
        settings["expert"]["restFullService"]["restServicePort"] = testsupport::freeLoopbackPort();
        Json::Value source;
        source["name"] = SOURCE;
        source["sourceType"] = "FILEIMPORT";
        settings["vantrelSources"] = Json::Value(Json::arrayValue);
        settings["vantrelSources"].append(source);
        writeFile(vantrel.settingsFile(), settings.toStyledString());
    }

    // The store folder when the settings name none.
    std::string defaultStoreFolder() const {
        return vantrel.devFiles() + "store/vantrel/" + SOURCE;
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

    MosquittoBroker broker{BrokerOptions{"", "", true}};
    MqttSubscriber subscriber{broker, "vantrel/Press1/dc/#",
                              SubscriberOptions{"vantrel-e2e-collector", true}};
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
    Arrivals arrivals(subscriber, {"Speed"});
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
        !segmentFiles(storeFolder).empty() || !segmentFiles(storeFolder + "/" + SOURCE).empty();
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
