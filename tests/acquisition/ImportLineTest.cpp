#include "acquisition/ImportLine.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/RuntimeTests.h"
#include "model/ChannelDescription.h"
#include "model/DataSample.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"

using importline::Outcome;

namespace {

constexpr int64_t START = 1709290805123000;

// The sample's values: numbers as they print, texts in single quotes.
std::string values(const DataSample& sample) {
    std::ostringstream out;
    for (int i = 0; i < sample.size(); ++i) {
        if (i > 0) out << ' ';
        if (sample.getSensorTypeData(i) == DataSample::TYPE_NUMBER) {
            out << sample.getDoubleValue(i);
        } else {
            out << '\'' << sample.getStringValue(i) << '\'';
        }
    }
    return out.str();
}

// A description with channels of the given types, and a sample of three channels.
class ImportLineTest : public testing::Test {
  protected:
    void SetUp() override { registry.addSource("Lathe", "", "FILEIMPORT", 100, "", 0, false); }

    GenericDataDescription& describe(const std::vector<const char*>& types) {
        description = std::make_unique<GenericDataDescription>(0, &registry);
        for (const char* type : types) {
            ChannelDescription channel;
            channel.setChannelType(type);
            description->pushChannel(channel);
        }
        return *description;
    }

    RuntimeTests diagnosis{[] { return int64_t{1700000000000000}; }};
    VantrelMetaInformation registry{&diagnosis};
    std::unique_ptr<GenericDataDescription> description;
    DataSample sample{3};
};

}  // namespace

TEST_F(ImportLineTest, Lines) {
    struct Case {
        const char* line;
        Outcome outcome;
        int64_t absolute;  // for a line with a valid time
        double relative;
        const char* values;
    };
    const Case cases[] = {
        {"1,5;10;2,5;on", Outcome::CONVERTED, START + 1500000, 1.0, "10 2.5 'on'"},
        // An int channel takes the leading integer; the text channel keeps its comma.
        {"2;3,9;1e3;a,b", Outcome::CONVERTED, START + 2000000, 2.0, "3 1000 'a,b'"},
        // A trailing ';' adds no field; an empty text field is an empty text.
        {"12.25;-4;0;;", Outcome::CONVERTED, START + 12250000, 12.0, "-4 0 ''"},
        {"-0.5;1;2;x", Outcome::CONVERTED, START - 500000, 0.0, "1 2 'x'"},
        // Channels without a field keep their values.
        {"3;7", Outcome::CONVERTED, START + 3000000, 3.0, "7 5 5"},
        {"", Outcome::BLANK, 0, 0, "5 5 5"},
        {" \t", Outcome::BLANK, 0, 0, "5 5 5"},
        {"soon;1;2;x", Outcome::TIME_INVALID, 0, 0, "5 5 5"},
        {";1;2;x", Outcome::TIME_INVALID, 0, 0, "5 5 5"},
        {"1e300;1;2;x", Outcome::TIME_INVALID, 0, 0, "5 5 5"},
        {"nan;1;2;x", Outcome::TIME_INVALID, 0, 0, "5 5 5"},
        // The time is kept when a value fails; every channel then holds the failure value.
        {"1;abc;2;x", Outcome::VALUES_INVALID, START + 1000000, 1.0, "1e-22 1e-22 1e-22"},
        {"1;2;;x", Outcome::VALUES_INVALID, START + 1000000, 1.0, "1e-22 1e-22 1e-22"},
        {"1;2;1e999;x", Outcome::VALUES_INVALID, START + 1000000, 1.0, "1e-22 1e-22 1e-22"},
        {"1;99999999999999999999;2;x", Outcome::VALUES_INVALID, START + 1000000, 1.0,
         "1e-22 1e-22 1e-22"},
        // More fields than channels.
        {"1;2;3;4;5", Outcome::VALUES_INVALID, START + 1000000, 1.0, "1e-22 1e-22 1e-22"},
    };
    describe({"INT", "double", "string"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sample = DataSample(3);
        sample.fill(5.0);
        sample.setUnixTimeStamp(0);
        sample.timeStamp(0.0);
        const importline::Conversion conversion =
            importline::convertLine(c.line, START, description.get(), sample);
        EXPECT_EQ(conversion.outcome, c.outcome);
        const bool reported =
            c.outcome == Outcome::TIME_INVALID || c.outcome == Outcome::VALUES_INVALID;
        EXPECT_EQ(!conversion.error.empty(), reported) << conversion.error;
        EXPECT_EQ(sample.getUnixTimeStamp(), c.absolute);
        EXPECT_DOUBLE_EQ(sample.timeStamp(), c.relative);
        EXPECT_EQ(values(sample), c.values);
    }
}

TEST_F(ImportLineTest, ValuesWithoutDescriptionOrRoomFail) {
    // A line with a time only needs no description.
    EXPECT_EQ(importline::convertLine("4", START, nullptr, sample).outcome, Outcome::CONVERTED);
    const importline::Conversion none = importline::convertLine("4;1", START, nullptr, sample);
    EXPECT_EQ(none.outcome, Outcome::VALUES_INVALID);
    EXPECT_EQ(none.error, "the source has no description");

    sample = DataSample(2);
    describe({"int", "int", "int"});
    const importline::Conversion small =
        importline::convertLine("4;1;2;3", START, description.get(), sample);
    EXPECT_EQ(small.outcome, Outcome::VALUES_INVALID);
    EXPECT_EQ(small.error, "channel 2 is beyond the sample's 2 channels");
}

TEST_F(ImportLineTest, EndOfFileMarksEveryChannelByItsExactType) {
    sample = DataSample(4);
    describe({"int", "double", "Double", "text"});
    EXPECT_EQ(importline::markEndOfFile(description.get(), sample), "");
    EXPECT_EQ(values(sample), "-9999 -9999.99 '-9999' '-9999'");

    EXPECT_EQ(importline::markEndOfFile(nullptr, sample), "the source has no description");
    sample = DataSample(3);
    EXPECT_EQ(importline::markEndOfFile(description.get(), sample),
              "channel 3 is beyond the sample's 3 channels");
}
