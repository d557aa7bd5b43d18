#include "model/DataSample.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Mutation = std::function<void(DataSample&)>;

// A channel as the reader sees it: its kind and the value that kind makes meaningful.
struct Channel {
    int kind;
    double number;
    std::string text;
};

Channel number(double d) { return {DataSample::TYPE_NUMBER, d, ""}; }
Channel text(std::string t) { return {DataSample::TYPE_STRING, 0.0, std::move(t)}; }

void expectChannels(DataSample& sample, const std::vector<Channel>& expected) {
    ASSERT_EQ(sample.size(), static_cast<int>(expected.size()));
    for (int i = 0; i < sample.size(); ++i) {
        const Channel& want = expected[static_cast<std::size_t>(i)];
        SCOPED_TRACE("channel " + std::to_string(i));
        ASSERT_EQ(sample.getSensorTypeData(i), want.kind);
        if (want.kind == DataSample::TYPE_NUMBER) {
            EXPECT_DOUBLE_EQ(sample.getDoubleValue(i), want.number);
        } else {
            EXPECT_EQ(sample.getStringValue(i), want.text);
            EXPECT_EQ(sample[i], 0.0) << "a text channel keeps no number";
        }
    }
}

std::string line(const DataSample& sample) {
    std::ostringstream out;
    out << sample;
    return out.str();
}

TEST(DataSampleTest, ConstructionGivesNumericZeroChannels) {
    const DataSample empty;
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(empty.getCsvLine(), "E");
    EXPECT_TRUE(empty.isEndFile());

    DataSample sample(3);
    EXPECT_EQ(sample.getNumberOfTerminals(), 3);
    EXPECT_EQ(sample.timeStamp(), 0.0);
    EXPECT_EQ(sample.getUnixTimeStamp(), 0);
    EXPECT_EQ(sample.getDataSampleReadCount(), 0);
    EXPECT_EQ(sample.getCsvLine(), "E");
    expectChannels(sample, {number(0.0), number(0.0), number(0.0)});
    EXPECT_EQ(sample.getStringValue(2), "0.000000");

    EXPECT_EQ(DataSample(-2).size(), 0);

    const DataSample& shared = DataSample::EMPTY_SAMPLE;
    EXPECT_EQ(shared.size(), DataSample::MAX_NUMBER_OF_TERMINALS);
    EXPECT_TRUE(shared.isEndFile());
}

TEST(DataSampleTest, ZeroSampleAndEndOfFile) {
    struct Case {
        const char* name;
        int channels;
        Mutation setup;
        bool zero;
        bool endFile;
    };
    const std::vector<Case> cases = {
        {"fresh sample", 3, [](DataSample&) {}, true, true},
        {"no channels", 0, [](DataSample&) {}, true, true},
        {"text channel", 3, [](DataSample& s) { s.setValue(1, "x"); }, false, false},
        {"text cleared again", 3,
         [](DataSample& s) {
             s.setValue(1, "x");
             s.setValue(1, "");
         },
         true, true},
        {"NaN is not zero", 3,
         [](DataSample& s) { s.setValue(0, std::numeric_limits<double>::quiet_NaN()); }, false,
         false},
        {"negative zero is zero", 3, [](DataSample& s) { s.setValue(2, -0.0); }, true, true},
        {"number in last channel", 3, [](DataSample& s) { s.setValue(2, 1e-300); }, false, false},
        {"time after the start", 3, [](DataSample& s) { s.timeStamp(0.001); }, true, false},
        {"absolute time does not count", 3, [](DataSample& s) { s.setUnixTimeStamp(5); }, true,
         true},
        {"fill with zero", 3,
         [](DataSample& s) {
             s.fill("text");
             s.fill(0.0);
         },
         true, true},
        {"fill with empty text", 3, [](DataSample& s) { s.fill(""); }, true, true},
        {"hidden channel ignored", 3,
         [](DataSample& s) {
             s.setValue(2, 4.0);
             s.setNumberOfTerminals(2);
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSample sample(c.channels);
        c.setup(sample);
        EXPECT_EQ(sample.zeroSample(), c.zero);
        EXPECT_EQ(sample.isEndFile(), c.endFile);
    }
}

TEST(DataSampleTest, SettersSwitchTheChannelKind) {
    DataSample sample(3);
    sample.setValue(0, 5.0);
    sample.setValue(0, "on");
    sample.setValue(1, "off");
    sample.setValue(1, -2.5);
    sample[2] = 7.0;
    expectChannels(sample, {text("on"), number(-2.5), number(7.0)});

    sample.fill("z");
    expectChannels(sample, {text("z"), text("z"), text("z")});
    sample.fill(1.25);
    expectChannels(sample, {number(1.25), number(1.25), number(1.25)});
}

TEST(DataSampleTest, ChannelCountShrinksButNeverOutgrowsTheStorage) {
    DataSample sample(3);
    sample.setValue(0, 1.0);
    sample.setValue(1, 2.0);
    sample.setValue(2, 3.0);
    sample.setNumberOfTerminals(2);
    EXPECT_EQ(sample.size(), 2);
    EXPECT_EQ(line(sample), "0;0.0000;1.0000e+00;2.0000e+00;");
    sample.setNumberOfTerminals(3);
    EXPECT_EQ(sample.getDoubleValue(2), 3.0);
    sample.setNumberOfTerminals(50);
    EXPECT_EQ(sample.size(), 3);
    sample.setNumberOfTerminals(-1);
    EXPECT_EQ(sample.size(), 0);
}

TEST(DataSampleTest, DoubleValueOfTextChannels) {
    struct Case {
        const char* text;
        double expected;
    };
    const std::vector<Case> cases = {
        {"abc", 1e-20},      {"", 1e-20},         {" 7.25V", 7.25},
        {"\t-3e2x", -300.0}, {"12.5 bar", 12.5},  {"+0.5", 0.5},
        {".", 1e-20},        {"1e999", HUGE_VAL}, {"-1e999", -HUGE_VAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        DataSample sample(1);
        sample.setValue(0, c.text);
        EXPECT_EQ(sample.getDoubleValue(0), c.expected);
    }
}

TEST(DataSampleTest, StringValueOfNumericChannels) {
    struct Case {
        double value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {3.0, "3.000000"},         {12.5, "12.500000"},
        {-0.1234567, "-0.123457"}, {1e20, "100000000000000000000.000000"},
        {4e-7, "0.000000"},
    };
    for (const Case& c : cases) {
        DataSample sample(1);
        sample.setValue(0, c.value);
        EXPECT_EQ(sample.getStringValue(0), c.expected) << c.value;
    }
}

TEST(DataSampleTest, StreamedValueUsesTheStreamsFormatting) {
    DataSample sample(2);
    sample.setValue(0, 3.14159);
    sample.setValue(1, " on ");
    std::ostringstream out;
    out << std::fixed << std::setprecision(2);
    sample.writeStringValueinStream(0, out);
    out << '|';
    sample.writeStringValueinStream(1, out);
    EXPECT_EQ(out.str(), "3.14| on ");
}

TEST(DataSampleTest, PrintUsesDefaultFormattingWhateverStdoutWasLeftIn) {
    DataSample sample(4);
    sample.setValue(0, 1.5);
    sample.setValue(1, "on");
    sample.setValue(2, 0.1234567);
    sample.setValue(3, 1e20);
    testing::internal::CaptureStdout();
    std::cout << sample;  // leaves std::cout in scientific notation
    sample.print();
    const std::string printed = testing::internal::GetCapturedStdout();
    std::cout << std::defaultfloat << std::setprecision(6);
    EXPECT_EQ(printed, line(sample) + "1.5 on 0.123457 1e+20 \n");
}

TEST(DataSampleTest, WritesOneTextLine) {
    struct Case {
        const char* name;
        int64_t utc;
        double relative;
        std::vector<Channel> channels;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"numbers",
         1000000,
         1.5,
         {number(2.0), number(-3.14159)},
         "1000000;1.5000;2.0000e+00;-3.1416e+00;"},
        {"number and text",
         2000000,
         0.5,
         {number(1.0), text("on")},
         "2000000;0.5000;1.0000e+00;on;"},
        {"rounding and exponents",
         1,
         12.34567,
         {number(1.23456), number(-4.5e-12), text("")},
         "1;12.3457;1.2346e+00;-4.5000e-12;;"},
        {"no channels", 0, 0.0, {}, "0;0.0000;"},
        {"not finite",
         7,
         0.0,
         {number(std::numeric_limits<double>::infinity()),
          number(std::numeric_limits<double>::quiet_NaN())},
         "7;0.0000;inf;nan;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSample sample(static_cast<int>(c.channels.size()));
        sample.setUnixTimeStamp(c.utc);
        sample.timeStamp(c.relative);
        for (std::size_t i = 0; i < c.channels.size(); ++i) {
            const Channel& ch = c.channels[i];
            if (ch.kind == DataSample::TYPE_NUMBER) {
                sample.setValue(static_cast<int>(i), ch.number);
            } else {
                sample.setValue(static_cast<int>(i), ch.text);
            }
        }
        std::ostringstream out;
        out << std::fixed << std::setprecision(9);
        out << sample;
        EXPECT_EQ(out.str(), c.expected);
        EXPECT_EQ(out.flags() & std::ios::floatfield, std::ios::scientific);
        EXPECT_EQ(out.precision(), 4);
    }
}

TEST(DataSampleTest, ReadsOneTextLineIntoAnExistingSample) {
    struct Case {
        const char* name;
        const char* input;
        int64_t utc;
        double relative;
        std::vector<Channel> channels;
    };
    const std::vector<Case> cases = {
        {"written line", "2000000;0.5000;1.0000e+00;on;", 2000000, 0.5, {number(1.0), text("on")}},
        {"no trailing separator", "-5;-0.25;3;x", -5, -0.25, {number(3.0), text("x")}},
        {"adjacent separators give empty texts", "1;2;;;", 1, 2.0, {text(""), text("")}},
        {"trailing separator stands in for a last text", "1;2;3;", 1, 2.0, {number(3.0), text("")}},
        {"extra fields ignored", "1;2;3;4;5;6;", 1, 2.0, {number(3.0), number(4.0)}},
        {"numeric prefix makes a number", "1;2; 12.5 bar;.5", 1, 2.0, {number(12.5), number(0.5)}},
        {"only the first line", "9;1;2;3;\n8;1;2;3;", 9, 1.0, {number(2.0), number(3.0)}},
        {"largest microsecond count",
         "9223372036854775807;0;1;2",
         INT64_MAX,
         0.0,
         {number(1.0), number(2.0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSample sample(2);
        sample.setValue(0, "old");
        sample.setValue(1, 99.0);
        std::istringstream in(c.input);
        in >> sample;
        EXPECT_EQ(sample.getUnixTimeStamp(), c.utc);
        EXPECT_DOUBLE_EQ(sample.timeStamp(), c.relative);
        expectChannels(sample, c.channels);
        const std::string input = c.input;
        EXPECT_EQ(sample.getCsvLine(), input.substr(0, input.find('\n')));
    }
}

TEST(DataSampleTest, WrittenLineReadsBack) {
    DataSample written(3);
    written.setUnixTimeStamp(1709294405123456);
    written.timeStamp(42.125);
    written.setValue(0, -2.5e-3);
    written.setValue(1, "valve open");
    written.setValue(2, 6.02e23);

    std::stringstream channel;
    channel << written << '\n' << written;
    DataSample first(3);
    DataSample second(3);
    channel >> first >> second;
    for (DataSample* read : {&first, &second}) {
        EXPECT_EQ(read->getUnixTimeStamp(), 1709294405123456);
        EXPECT_DOUBLE_EQ(read->timeStamp(), 42.125);
        expectChannels(*read, {number(-2.5e-3), text("valve open"), number(6.02e23)});
    }

    // Nothing left to read: the stream says so and the sample is untouched.
    DataSample untouched(3);
    EXPECT_FALSE(channel >> untouched);
    EXPECT_EQ(untouched.getCsvLine(), "E");
}

TEST(DataSampleTest, RejectedLinesThrowTheStandardErrors) {
    struct Case {
        const char* name;
        const char* input;
        bool outOfRange;  // otherwise std::invalid_argument
    };
    const std::vector<Case> cases = {
        {"one field too few", "2000000;0.5000;1.0000e+00", true},
        {"time fields only", "1;2", true},
        {"empty line", "\n", false},
        {"absolute time not a number", "x;0;1;2", false},
        {"relative time not a number", "1;y;1;2", false},
        {"relative time missing", "1", true},
        {"absolute time beyond 64 bits", "9223372036854775808;0;1;2", true},
        {"relative time beyond a double", "1;1e999;1;2", true},
        {"channel beyond a double", "1;0;1;-1e999", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSample sample(2);
        std::istringstream in(c.input);
        if (c.outOfRange) {
            EXPECT_THROW(in >> sample, std::out_of_range);
        } else {
            EXPECT_THROW(in >> sample, std::invalid_argument);
        }
        const std::string input = c.input;
        EXPECT_EQ(sample.getCsvLine(), input.substr(0, input.find('\n')));
        EXPECT_EQ(sample.size(), 2);
    }
}

// Subnormal numbers are doubles like any other; only values beyond a double are refused.
TEST(DataSampleTest, SubnormalValuesAreRead) {
    DataSample sample(2);
    std::istringstream in("1;2.5e-320;1e-310;-4.9e-324\n");
    in >> sample;
    EXPECT_DOUBLE_EQ(sample.timeStamp(), 2.5e-320);
    EXPECT_EQ(sample.getDoubleValue(0), 1e-310);
    EXPECT_EQ(sample.getDoubleValue(1), -4.9e-324);
}

TEST(DataSampleTest, AbsoluteTimeAsIsoText) {
    struct Case {
        int64_t micros;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {1709294405123456, "2024-03-01T12:00:05.123456Z[Etc/UTC]"},
        {1000000, "1970-01-01T00:00:01.000000Z[Etc/UTC]"},
        {999999, "1970-01-01T00:00:00.999999Z[Etc/UTC]"},
        {100000, "1970-01-01T00:00:00.100000Z[Etc/UTC]"},
        {951782400000001, "2000-02-29T00:00:00.000001Z[Etc/UTC]"},
    };
    for (const Case& c : cases) {
        DataSample sample;
        sample.setUnixTimeStamp(c.micros);
        EXPECT_EQ(sample.getUnixTimeStampAsString(), c.expected) << c.micros;
    }

    for (int64_t shortCount : {int64_t{12345}, int64_t{0}}) {
        DataSample sample;
        sample.setUnixTimeStamp(shortCount);
        EXPECT_THROW(sample.getUnixTimeStampAsString(), std::out_of_range) << shortCount;
    }
}

TEST(DataSampleTest, JsonDocument) {
    namespace pt = boost::property_tree;
    DataSample sample(2);
    sample.setUnixTimeStamp(1709294405123456);
    sample.setValue(0, 1.5);
    sample.setValue(1, "on \"quoted\"");

    const std::string json = sample.toJson();
    EXPECT_NE(json.find("\n    \"timeUTC\": \"1709294405123456\""), std::string::npos) << json;
    std::istringstream in(json);
    pt::ptree root;
    pt::read_json(in, root);
    EXPECT_EQ(root.get<std::string>("timeUTC"), "1709294405123456");
    const pt::ptree& channels = root.get_child("sensedData");
    ASSERT_EQ(channels.size(), 2u);
    auto it = channels.begin();
    EXPECT_EQ(it->first, "");
    EXPECT_EQ(it->second.size(), 1u);
    EXPECT_EQ(it->second.get<std::string>("terminal0"), "1.500000");
    ++it;
    EXPECT_EQ(it->second.size(), 1u);
    EXPECT_EQ(it->second.get<std::string>("terminal1"), "on \"quoted\"");

    DataSample empty;
    std::istringstream emptyIn(empty.toJson());
    pt::ptree emptyRoot;
    pt::read_json(emptyIn, emptyRoot);
    EXPECT_EQ(emptyRoot.get<std::string>("timeUTC"), "0");
    EXPECT_EQ(emptyRoot.get<std::string>("sensedData"), "");
    EXPECT_TRUE(emptyRoot.get_child("sensedData").empty());
}

TEST(DataSampleTest, CopiesAreIndependentValues) {
    DataSample original(2);
    original.setUnixTimeStamp(77);
    original.timeStamp(3.5);
    original.setDataSampleReadCount(65535);
    original.setValue(0, "on");
    original.setValue(1, 2.0);
    std::istringstream in("77;3.5;on;2");
    in >> original;

    DataSample slot(5);  // a preallocated ring-buffer slot of another size
    slot = original;
    const DataSample constructed(original);
    original.setValue(0, 9.0);
    original.setDataSampleReadCount(1);
    original.timeStamp(0.0);

    for (const DataSample* copy : {&std::as_const(slot), &constructed}) {
        EXPECT_EQ(copy->getUnixTimeStamp(), 77);
        EXPECT_EQ(copy->timeStamp(), 3.5);
        EXPECT_EQ(copy->getDataSampleReadCount(), 65535);
        EXPECT_EQ(copy->getCsvLine(), "77;3.5;on;2");
        EXPECT_EQ(line(*copy), "77;3.5000;on;2.0000e+00;");
    }
}

TEST(DataSampleTest, TextsSurviveCopiesBetweenSamplesWithAndWithoutTexts) {
    // Numbers only: such a sample keeps no text storage; copied over a slot that held texts,
    // no text of the slot may show through, and the other way round every text arrives.
    DataSample numbers(3);
    numbers.setValue(0, 1.5);
    numbers.setValue(2, -3.0);
    DataSample texts(3);
    texts.setValue(0, "a");
    texts.setValue(1, 2.0);
    texts.setValue(2, "c");

    DataSample slot = texts;
    slot = numbers;
    expectChannels(slot, {number(1.5), number(0.0), number(-3.0)});
    slot.setValue(1, "late text");
    expectChannels(slot, {number(1.5), text("late text"), number(-3.0)});
    slot = texts;
    expectChannels(slot, {text("a"), number(2.0), text("c")});
    slot.fill(4.0);
    expectChannels(slot, {number(4.0), number(4.0), number(4.0)});
    EXPECT_TRUE(DataSample(3).zeroSample());
    slot.fill(0.0);
    EXPECT_TRUE(slot.zeroSample());
}

// Reading outside the channel range ends the process with the index in the message.
TEST(DataSampleDeathTest, IndexOutsideTheChannelsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int index;
        std::function<void(DataSample&, int)> read;
    };
    const std::vector<Case> cases = {
        {"getDoubleValue", 3, [](DataSample& s, int i) { s.getDoubleValue(i); }},
        {"getDoubleValue negative", -1, [](DataSample& s, int i) { s.getDoubleValue(i); }},
        {"getStringValue", 3, [](DataSample& s, int i) { s.getStringValue(i); }},
        {"writeStringValueinStream", 4,
         [](DataSample& s, int i) {
             std::ostringstream out;
             s.writeStringValueinStream(i, out);
         }},
        {"getSensorTypeData", 3, [](DataSample& s, int i) { s.getSensorTypeData(i); }},
        {"operator[]", 3, [](DataSample& s, int i) { s[i] = 1.0; }},
        {"operator[] negative", -7, [](DataSample& s, int i) { s[i] = 1.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataSample sample(3);
        const std::string message =
            "Array index " + std::to_string(c.index) + " out of bound in DataSample\\[\\], exiting";
        // Most readers report on standard output, operator[] in the service log (whose console
        // sink is standard error); the child sends both to standard error to check the text.
        EXPECT_EXIT(
            {
                ::dup2(STDERR_FILENO, STDOUT_FILENO);
                c.read(sample, c.index);
            },
            testing::ExitedWithCode(1), message);
    }

    DataSample shrunk(3);
    shrunk.setNumberOfTerminals(1);
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            shrunk.getDoubleValue(1);
        },
        testing::ExitedWithCode(1), "Array index 1 out of bound");
}

}  // namespace
