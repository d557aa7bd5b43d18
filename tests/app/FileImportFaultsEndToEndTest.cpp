// The real binary replays awkward recordings from a folder of its own (the source's address)
// to a real broker: every line arrives once, every message is valid UTF-8 JSON, files that
// cannot be replayed are named in the log.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <sstream>
#include <thread>

#include "frame/Utf8Text.h"
#include "support/MosquittoBroker.h"
#include "support/SettingsBuilder.h"
#include "support/UtcTime.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::SettingsBuilder;
using testsupport::TempDir;
using testsupport::utcMicros;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Parses a payload that must be valid UTF-8 and valid JSON.
Json::Value parseValid(const std::string& text) {
    EXPECT_TRUE(utf8text::isValid(text)) << text.substr(0, 300);
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors))
        << errors << " in " << text.substr(0, 300);
    return value;
}

size_t samplesOn(const MqttSubscriber& subscriber, const std::string& topic) {
    size_t samples = 0;
    for (const auto& message : subscriber.messagesOn(topic)) {
        samples += parseValid(message.payload)["body"]["timestamp"].size();
    }
    return samples;
}

// The values of one channel over all messages of a data topic, with their timestamps.
struct Series {
    std::vector<int64_t> stamps;
    std::vector<std::string> values;
};

Series allChannelSeries(const MqttSubscriber& subscriber, const std::string& topic, int channel) {
    Series series;
    for (const auto& message : subscriber.messagesOn(topic)) {
        const Json::Value body = parseValid(message.payload)["body"];
        for (const auto& t : body["timestamp"]) series.stamps.push_back(t.asInt64());
        for (const auto& v : body["dataValues"][channel]["value"]) {
            series.values.push_back(v.asString());
        }
    }
    return series;
}

Series perChannelSeries(const MqttSubscriber& subscriber, const std::string& topic) {
    Series series;
    for (const auto& message : subscriber.messagesOn(topic)) {
        const Json::Value body = parseValid(message.payload)["body"];
        for (const auto& t : body["timestamp"]) series.stamps.push_back(t.asInt64());
        for (const auto& v : body["dataValues"]["value"]) series.values.push_back(v.asString());
    }
    return series;
}

const char* const PLAIN_HEADER =
    "Date;1;2;\n"
    "Axis;-;-;\n"
    "Key;Speed;State;\n"
    "Unit;rpm;-;\n"
    "Name;Speed;State;\n"
    "Type;int;string;\n"
    "Description;-;-;\n"
    "Source;plc;plc;\n";

// The recordings live in a folder outside the service's tree, given as the source's address.
class FileImportFaultsEndToEnd : public testing::Test {
  protected:
    void SetUp() override { ::setenv("TZ", "UTC", 1); }
    void TearDown() override { ::unsetenv("TZ"); }

    std::string recording(const std::string& name) const { return folder.path() + "/" + name; }

    // sources: (name, address) pairs of FILEIMPORT sources.
    void configure(const std::vector<std::pair<std::string, std::string>>& sources,
                   bool allChannel) {
        SettingsBuilder settings(vantrel);
        settings.broker(broker.address()).allChannel(allChannel);
        for (const auto& [name, address] : sources) {
            settings.fileImport(name, address);
        }
        settings.write(vantrel);
    }

    TempDir folder{"vantrel-recordings"};
    MosquittoBroker broker;
    VantrelProcess vantrel;
};

// Faults in one recording: Windows-1252 text in the header and in values, a key and a source
// name that are not valid topic levels, a blank line, a line of spaces, a line without a valid
// time, a 2 MiB line and a last line without a line break.
class AwkwardRecording : public FileImportFaultsEndToEnd,
                         public testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(AwkwardRecording, EveryLineArrivesOnceInValidMessages) {
    const bool allChannel = GetParam();
    const std::string header =
        "Date;1;2;3;\n"
        "Axis;-;-;-;\n"
        "Key;Temp;\xD6l;a+b;\n"  // "Öl" in Windows-1252
        "Unit;\xB0"
        "C;-;-;\n"  // "°C"
        "Name;Temperature;Oil;Plus;\n"
        "Type;double;string;int;\n"
        "Description;-;-;-;\n"
        "Source;-;-;-;\n";
    const std::string longLine = "2;" + std::string(2u << 20, '7') + ";x;3\n";
    writeFile(recording("Oven_2024-06-12 08.00.00.000_a.csv"),
              header + "0;20,5;\xD6l gut;1\n" + "\n" + "   \n" + "soon;99;bad;99\n" + longLine +
                  "1,5;21;ok;2");
    configure({{"Line#1/a", folder.path()}}, allChannel);
    MqttSubscriber live(broker, "vantrel/#");
    vantrel.start();

    const std::string prefix = "vantrel/Line_1_a/dc/";
    const std::string oilTopic = prefix + "\xC3\x96l";
    // Two lines and the end-of-file sample.
    auto arrived = [&](const std::string& topic) { return samplesOn(live, topic) >= 3; };
    if (allChannel) {
        ASSERT_TRUE(waitUntil([&] { return arrived(prefix + "all"); }, 60s)) << vantrel.logText();
    } else {
        ASSERT_TRUE(waitUntil(
            [&] {
                return arrived(prefix + "Temp") && arrived(oilTopic) && arrived(prefix + "a_b");
            },
            60s))
            << vantrel.logText() << broker.log();
    }
    // Nothing more comes (a duplicate would follow at once with its packet).
    std::this_thread::sleep_for(1500ms);

    const std::vector<int64_t> lineStamps{utcMicros(8, 0, 0, 0), utcMicros(8, 0, 1, 500)};
    std::vector<Series> channels;
    if (allChannel) {
        for (int c = 0; c < 3; ++c) channels.push_back(allChannelSeries(live, prefix + "all", c));
        for (const auto& message : live.messagesOn(prefix + "all")) {
            EXPECT_EQ(parseValid(message.payload)["body"]["source"].asString(), "Line#1/a");
        }
    } else {
        for (const auto& topic : {prefix + "Temp", oilTopic, prefix + "a_b"}) {
            channels.push_back(perChannelSeries(live, topic));
        }
    }
    for (const Series& series : channels) {
        ASSERT_EQ(series.stamps.size(), 3u);
        EXPECT_EQ(std::vector<int64_t>(series.stamps.begin(), series.stamps.begin() + 2),
                  lineStamps);
    }
    if (allChannel) {
        EXPECT_EQ(channels[0].values,
                  (std::vector<std::string>{"20.5", "21", "-9999.9899999999998"}));
        EXPECT_EQ(channels[2].values, (std::vector<std::string>{"1", "2", "-9999"}));
    } else {
        EXPECT_EQ(channels[0].values,
                  (std::vector<std::string>{"20.500000", "21.000000", "-9999.990000"}));
        EXPECT_EQ(channels[2].values,
                  (std::vector<std::string>{"1.000000", "2.000000", "-9999.000000"}));
    }
    EXPECT_EQ(channels[1].values, (std::vector<std::string>{"\xC3\x96l gut", "ok", "-9999"}));

    // The description carries the transcoded texts and the source name as it is.
    const auto descriptions = live.messagesOn("vantrel/Line_1_a/dd");
    ASSERT_FALSE(descriptions.empty());
    const Json::Value description = parseValid(descriptions.back().payload);
    EXPECT_EQ(description["header"]["source_id"].asString(), "Line#1/a");
    const Json::Value& list = description["body"]["channelDescriptions"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["unit"].asString(),
              "\xC2\xB0"
              "C");
    EXPECT_EQ(list[1]["key"].asString(), "\xC3\x96l");
    EXPECT_EQ(list[2]["key"].asString(), "a+b");

    const std::string log = vantrel.logText();
    EXPECT_NE(log.find("line 13 of file " + recording("Oven_2024-06-12 08.00.00.000_a.csv") +
                       " is longer than 1048576 bytes; the line is skipped"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the topic vantrel/Line#1/a is published as vantrel/Line_1_a"),
              std::string::npos);
    if (!allChannel) {
        EXPECT_NE(log.find("the topic vantrel/Line_1_a/dc/a+b is published as "
                           "vantrel/Line_1_a/dc/a_b"),
                  std::string::npos);
    }
    // The broker never had to drop the client for a bad topic.
    EXPECT_EQ(testsupport::occurrences(log, "Connection lost to broker"), 0u);

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AwkwardRecording, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                             return mode.param ? std::string("AllChannel")
                                               : std::string("PerChannel");
                         });

// A stray summary file, an empty first file and one with a cut header are left out; the
// description and the timestamps come from the first real recording; a file that vanishes
// before its turn is reported as such; a folder that cannot be read is an error in the log.
TEST_F(FileImportFaultsEndToEnd, FilesThatCannotBeReplayedAreLeftOutAndNamed) {
    writeFile(recording("summary.csv"),
              "Date;1;\nAxis;-;\nKey;Total;\nUnit;-;\nName;-;\nType;int;\nDescription;-;\n"
              "Source;-;\n0;999\n");
    writeFile(recording("A_2024-06-12 07.00.00.000_empty.csv"), "");
    writeFile(recording("B_2024-06-12 07.30.00.000_cut.csv"), "Date;1;2;\nAxis;-;-;\n");
    std::string lines;
    constexpr int LINES = 400;
    for (int i = 0; i < LINES; ++i) {
        lines += std::to_string(i) + ";" + std::to_string(i) + ";RUN\n";
    }
    const std::string real = "C_2024-06-12 08.00.00.000_run.csv";
    const std::string vanishing = "D_2024-06-12 09.00.00.000_run.csv";
    writeFile(recording(real), PLAIN_HEADER + lines);
    writeFile(recording(vanishing), std::string(PLAIN_HEADER) + "0;1;RUN\n");
    const std::string missing = folder.path() + "/missing";
    configure({{"Press", folder.path()}, {"Ghost", missing}}, true);
    MqttSubscriber live(broker, "vantrel/Press/#");
    vantrel.start();

    ASSERT_TRUE(vantrel.waitForLog("File Import Source opened successfully.", 30s))
        << vantrel.logText();
    boost::filesystem::remove(recording(vanishing));

    // The lines of C, its end-of-file sample and that of the vanished file.
    const std::string topic = "vantrel/Press/dc/all";
    ASSERT_TRUE(waitUntil([&] { return samplesOn(live, topic) >= LINES + 2; }, 90s))
        << vantrel.logText();
    const Series speed = allChannelSeries(live, topic, 0);
    ASSERT_EQ(speed.stamps.size(), static_cast<size_t>(LINES + 2));
    for (int i = 0; i < LINES; ++i) {
        ASSERT_EQ(speed.stamps[static_cast<size_t>(i)], utcMicros(8, 0, i, 0)) << i;
        ASSERT_EQ(speed.values[static_cast<size_t>(i)], std::to_string(i));
    }
    const auto descriptions = live.messagesOn("vantrel/Press/dd");
    ASSERT_FALSE(descriptions.empty());
    EXPECT_EQ(
        parseValid(descriptions[0].payload)["body"]["channelDescriptions"][0]["key"].asString(),
        "Speed");

    const std::string log = vantrel.logText();
    EXPECT_NE(log.find("the file " + recording("summary.csv") +
                       " is left out: its name has no "
                       "valid start time"),
              std::string::npos)
        << log;
    for (const char* name :
         {"A_2024-06-12 07.00.00.000_empty.csv", "B_2024-06-12 07.30.00.000_cut.csv"}) {
        EXPECT_NE(log.find("the header block of the file " + recording(name) + " cannot be read"),
                  std::string::npos)
            << name;
    }
    EXPECT_NE(log.find("the file " + recording(vanishing) +
                       " could not be opened: No such file or directory"),
              std::string::npos);
    EXPECT_EQ(log.find("Datadescription has changed"), std::string::npos);
    EXPECT_NE(log.find("[error] FileImportSource : the import folder " + missing +
                       "/ cannot be read: No such file or directory"),
              std::string::npos);

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}

// The address folder is the user's: what is added to it is replayed after a restart, and the
// service's start does not touch it.
TEST_F(FileImportFaultsEndToEnd, AddressFolderOutsideTheTreeSurvivesARestart) {
    const std::string first = "R_2024-06-12 08.00.00.000_1.csv";
    const std::string second = "R_2024-06-12 09.00.00.000_2.csv";
    writeFile(recording(first), std::string(PLAIN_HEADER) + "0;1;RUN\n1;2;RUN\n");
    // The default folder holds a decoy that must not be replayed.
    writeFile(vantrel.importDir() + "Decoy_2024-06-12 07.00.00.000_x.csv",
              std::string(PLAIN_HEADER) + "0;666;DECOY\n");
    configure({{"Press", folder.path()}}, true);
    const std::string topic = "vantrel/Press/dc/all";
    {
        MqttSubscriber live(broker, topic);
        vantrel.start();
        ASSERT_TRUE(waitUntil([&] { return samplesOn(live, topic) >= 3; }, 60s))
            << vantrel.logText();
        const Series speed = allChannelSeries(live, topic, 0);
        EXPECT_EQ(std::vector<std::string>(speed.values.begin(), speed.values.begin() + 2),
                  (std::vector<std::string>{"1", "2"}));
        vantrel.signal(SIGTERM);
        ASSERT_EQ(vantrel.waitForExit(), 0);
    }
    EXPECT_NE(vantrel.logText().find("Reading from File from path " + folder.path() + "/"),
              std::string::npos);

    writeFile(recording(second), std::string(PLAIN_HEADER) + "0;3;RUN\n");
    MqttSubscriber live(broker, topic);
    vantrel.start();
    // Both files again: two lines and an end-of-file sample, one line and its end-of-file sample.
    ASSERT_TRUE(waitUntil([&] { return samplesOn(live, topic) >= 5; }, 60s)) << vantrel.logText();
    const Series speed = allChannelSeries(live, topic, 0);
    ASSERT_EQ(speed.values.size(), 5u);
    EXPECT_EQ(speed.values, (std::vector<std::string>{"1", "2", "-9999", "3", "-9999"}));
    EXPECT_EQ(speed.stamps[3], utcMicros(9, 0, 0, 0));
    EXPECT_TRUE(boost::filesystem::exists(recording(first)));
    EXPECT_TRUE(boost::filesystem::exists(recording(second)));

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(), 0);
}
