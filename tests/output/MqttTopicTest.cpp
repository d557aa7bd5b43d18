/*
 * Tests the topic builders. Each builder has a requested form, which joins the parts with slashes
 * as given, and a published form, in which slashes inside one level, the wildcards + and #, and
 * NUL bytes become underscores. Slashes in the prefix are kept, so a prefix may span levels while
 * a source name or channel key stays one level. Windows-1252 input is converted to UTF-8, and
 * UTF-8 input passes through unchanged. The all-channel topic is recognised only by its last two
 * levels.
 */
#include "output/MqttTopic.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SourceCase {
    std::string prefix;
    std::string source;
    std::string requested;
    std::string published;
};

}  // namespace

// A prefix may span levels; a source name is one level; wildcards and NUL never reach the broker.
TEST(MqttTopic, SourceTopicFromPrefixAndName) {
    // The NUL row builds its strings with explicit lengths, since a plain literal would end at the
    // NUL; the 12 counts the seven prefix bytes, the slash and the four name bytes.
    const SourceCase cases[] = {
        {"vantrel", "Line1", "vantrel/Line1", "vantrel/Line1"},
        {"", "Line1", "Line1", "Line1"},
        {"plant/hall 2", "Line1", "plant/hall 2/Line1", "plant/hall 2/Line1"},
        {"vantrel", "Line/1", "vantrel/Line/1", "vantrel/Line_1"},
        {"", "Line/1", "Line/1", "Line_1"},
        {"a+b/#", "x+#y", "a+b/#/x+#y", "a_b/_/x__y"},
        {"vantrel", std::string("L\0ne", 4), std::string("vantrel/L\0ne", 12), "vantrel/L_ne"},
        // Windows-1252 text is published as UTF-8.
        {"vantrel",
         "Stra\xdf"
         "e",
         "vantrel/Stra\xdf"
         "e",
         "vantrel/Stra\xc3\x9f"
         "e"},
        {"vantrel",
         "Stra\xc3\x9f"
         "e",
         "vantrel/Stra\xc3\x9f"
         "e",
         "vantrel/Stra\xc3\x9f"
         "e"},
    };
    for (const SourceCase& c : cases) {
        // Each expectation streams the other form, so a failure shows both topics of the row.
        EXPECT_EQ(mqtttopic::requestedSource(c.prefix, c.source), c.requested) << c.published;
        EXPECT_EQ(mqtttopic::source(c.prefix, c.source), c.published) << c.requested;
    }
}

TEST(MqttTopic, TopicsBelowTheSource) {
    const struct {
        std::string key;
        std::string requested;
        std::string published;
    } channels[] = {
        {"Ch01", "v/L/dc/Ch01", "v/L/dc/Ch01"},
        {"a/b", "v/L/dc/a/b", "v/L/dc/a_b"},
        {"T+1#", "v/L/dc/T+1#", "v/L/dc/T_1_"},
        {"", "v/L/dc/", "v/L/dc/"},
    };
    // An empty key still gets the slash that ends the dc level.
    for (const auto& c : channels) {
        EXPECT_EQ(mqtttopic::requestedChannel("v/L", c.key), c.requested);
        EXPECT_EQ(mqtttopic::channel("v/L", c.key), c.published);
    }
    EXPECT_EQ(mqtttopic::allChannels("v/L"), "v/L/dc/all");
    EXPECT_EQ(mqtttopic::description("v/L"), "v/L/dd");
    EXPECT_EQ(mqtttopic::state("v/L"), "v/L/state");
}

TEST(MqttTopic, AllChannelTopicIsRecognisedByItsEnd) {
    const struct {
        std::string topic;
        bool all;
    } cases[] = {
        {"v/L/dc/all", true}, {"/dc/all", true},       {"dc/all", false}, {"v/L/dc/Ch01", false},
        {"v/L/dd", false},    {"v/L/dc/all/x", false}, {"", false},       {"v/L/dc/xall", false},
    };
    // Only a topic ending in /dc/all counts: a bare dc/all with no slash before it, a further
    // level after it, or a longer last level such as xall does not.
    for (const auto& c : cases) EXPECT_EQ(mqtttopic::isAllChannels(c.topic), c.all) << c.topic;
}
