#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "model/DataDescription.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"
#include "support/ServiceLogText.h"
#include "support/TempDir.h"

namespace {

using testsupport::serviceLog;

ChannelDescription channel(const std::string& key, const std::string& unit = "bar") {
    ChannelDescription c;
    c.setChannelKey(key);
    c.setChannelName(key + " name");
    c.setChannelUnit(unit);
    return c;
}

// A registry with one source, so descriptions can be created for index 0.
class DescriptionTest : public testing::Test {
  protected:
    void SetUp() override { registry.addSource("Press1", "", "FILEIMPORT", 4, "", 0, axis); }

    std::unique_ptr<GenericDataDescription> description() {
        return std::make_unique<GenericDataDescription>(0, &registry);
    }

    bool axis = false;
    RuntimeTests diagnosis;
    VantrelMetaInformation registry{&diagnosis};
};

class AxisDescriptionTest : public DescriptionTest {
  protected:
    void SetUp() override {
        axis = true;
        DescriptionTest::SetUp();
    }
};

const char* const HEADER =
    "Date;a;b;\r\n"
    "Axis;X;-;\r\n"
    "Key;Temp1;Temp2;\r\n"
    "Unit;degC;-\r\n"
    "Name;Oil temperature;Water temperature;\n"
    "Type;double;int;\n"
    "Description;first;second;\n"
    "Source;sensorA;sensorB;\n"
    "0.01;1.5;2;\n";

}  // namespace

TEST_F(DescriptionTest, NewDescriptionTakesTheSourceParameters) {
    auto d = description();
    EXPECT_EQ(d->getNumberOfChannels(), 0);
    EXPECT_EQ(d->triggerChannel(), -1);
    EXPECT_EQ(d->getChannelIndex("anything"), -1);
    EXPECT_EQ(d->getSamplingRate(), 4);
    EXPECT_FLOAT_EQ(d->getSamplingPeriodIn_ms(), 250.0f);
    EXPECT_EQ(d->getSamplingType(), "FILEIMPORT");
    EXPECT_EQ(d->name(), "GenericDataDescription");
}

TEST_F(DescriptionTest, ChannelOperations) {
    auto d = description();
    d->pushChannel(channel("p"));
    d->pushChannel(channel("q"));
    d->pushChannel(channel("r"));
    EXPECT_EQ(d->getNumberOfChannels(), 3);
    EXPECT_EQ(d->getChannelAt(1).getChannelKey(), "q");
    EXPECT_EQ(d->getChannelIndex("r name"), 2);
    (*d)[0].setChannelUnit("mbar");
    EXPECT_EQ(d->getChannelAt(0).getChannelUnit(), "mbar");
    EXPECT_THROW(d->getChannelAt(3), std::out_of_range);
    EXPECT_THROW(d->getChannelAt(-1), std::out_of_range);
    d->clearChannels();
    EXPECT_EQ(d->getNumberOfChannels(), 0);
}

TEST_F(DescriptionTest, TriggerChannelRule) {
    auto d = description();
    for (const char* key : {"a", "b", "c"}) {
        d->pushChannel(channel(key));
    }
    const struct {
        int requested;
        int stored;
        bool logged;
    } cases[] = {{2, 2, false}, {-1, -1, false}, {-7, -7, false}, {3, 0, true}, {99, 0, true}};
    for (const auto& c : cases) {
        const size_t before = serviceLog().size();
        d->triggerChannel(c.requested);
        EXPECT_EQ(d->triggerChannel(), c.stored) << c.requested;
        const bool logged = serviceLog().find("Illegal index " + std::to_string(c.requested) +
                                                  " of signal when setting trigger",
                                              before) != std::string::npos;
        EXPECT_EQ(logged, c.logged) << c.requested;
    }
}

TEST_F(DescriptionTest, IndexOutsideTheChannelsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto d = description();
    d->pushChannel(channel("a"));
    EXPECT_EXIT((*d)[1], testing::ExitedWithCode(1), "");
    EXPECT_EXIT(DataDescription::getInstance()->operator[](0), testing::ExitedWithCode(1), "");
}

TEST_F(DescriptionTest, HeaderBlockWithDashesCarriageReturnsAndShortRows) {
    auto d = description();
    std::istringstream in(HEADER);
    in >> *d;
    ASSERT_EQ(d->getNumberOfChannels(), 2);
    const ChannelDescription first = d->getChannelAt(0);
    const ChannelDescription second = d->getChannelAt(1);
    EXPECT_EQ(first.getChannelAxis(), "X");
    EXPECT_EQ(first.getChannelKey(), "Temp1");
    EXPECT_EQ(first.getChannelUnit(), "degC");
    EXPECT_EQ(first.getChannelName(), "Oil temperature");
    EXPECT_EQ(first.getChannelType(), "double");
    EXPECT_EQ(first.getChannelDescription(), "first");
    EXPECT_EQ(first.getChannelSource(), "sensorA");
    EXPECT_EQ(first.getChannelConversionFactor(), 1.0f);
    EXPECT_EQ(second.getChannelAxis(), "");
    EXPECT_EQ(second.getChannelUnit(), "");  // "-" and a missing trailing cell alike
    EXPECT_EQ(second.getChannelSource(), "sensorB");
    // The data lines after the block stay in the stream.
    std::string next;
    std::getline(in, next);
    EXPECT_EQ(next, "0.01;1.5;2;");
}

TEST_F(AxisDescriptionTest, AxisPrefixesTheKeys) {
    auto d = description();
    std::istringstream in(HEADER);
    in >> *d;
    EXPECT_EQ(d->getChannelAt(0).getChannelKey(), "X_Temp1");
    EXPECT_EQ(d->getChannelAt(1).getChannelKey(), "_Temp2");
}

TEST_F(DescriptionTest, ShortBlocks) {
    {
        auto d = description();
        std::istringstream in("Date;a;b;\nAxis;x;y;\nKey;only;\n");
        in >> *d;
        ASSERT_EQ(d->getNumberOfChannels(), 2);
        EXPECT_EQ(d->getChannelAt(1).getChannelKey(), "");
        for (int i = 0; i < 2; ++i) {
            const ChannelDescription c = d->getChannelAt(i);
            EXPECT_EQ(c.getChannelUnit() + c.getChannelName() + c.getChannelType() +
                          c.getChannelDescription() + c.getChannelSource(),
                      "");
        }
    }
    {
        auto d = description();
        std::istringstream empty("");
        empty >> *d;
        EXPECT_EQ(d->getNumberOfChannels(), 0);
    }
}

namespace {

// Hands out its text, then fails the read (a device error in the middle of the header block).
class FailingAfter : public std::streambuf {
  public:
    explicit FailingAfter(std::string text) : m_text(std::move(text)) {
        setg(m_text.data(), m_text.data(), m_text.data() + m_text.size());
    }

  protected:
    int_type underflow() override { throw std::runtime_error("read error"); }

  private:
    std::string m_text;
};

}  // namespace

TEST_F(DescriptionTest, AReadErrorKeepsTheRowsReadSoFar) {
    FailingAfter buffer("Date;a;b;\nAxis;x;y;\nKey;k1;k2;\n");
    std::istream in(&buffer);
    in.exceptions(std::ios::badbit);
    auto d = description();
    const headerblock::Rows rows = d->parseCSV(in);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(rows[3].empty());
}

TEST_F(DescriptionTest, EqualityIgnoresSourceScalingAndIndices) {
    auto a = description();
    auto b = description();
    ChannelDescription x = channel("k");
    ChannelDescription y = x;
    y.setChannelSource("other").setChannelConversionFactor(3).setChannelOffset(1);
    y.setModuleIdx(4);
    y.setTerminalIdx(2);
    y.setValue(9);
    EXPECT_EQ(x, y);
    a->pushChannel(x);
    b->pushChannel(y);
    EXPECT_TRUE(*a == *b);

    ChannelDescription otherUnit = channel("k", "mbar");
    EXPECT_FALSE(x == otherUnit);
    ChannelDescription nanRange = x;
    nanRange.setChannelMinVal(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(nanRange == nanRange);
    b->pushChannel(x);
    EXPECT_FALSE(*a == *b);
}

TEST(DataDescription, NewInstanceDefaultsAndTrigger) {
    DataDescription d;
    EXPECT_EQ(d.getNummberOfChannels(), 0);
    EXPECT_EQ(d.triggerChannel(), 0);
    EXPECT_EQ(d.getSamplingType(), "DUMMY");
    EXPECT_EQ(d.getSamplingRate(), -1);
    EXPECT_FLOAT_EQ(d.getSamplingPeriodIn_ms(), -1000.0f);
    d.pushChannel(ChannelDescription(1, 2, 0, 10, 0));
    d.triggerChannel(5);
    EXPECT_EQ(d.triggerChannel(), 0);
    EXPECT_EQ(d.getChannelAt(0).getModuleIdx(), 1);
    EXPECT_EQ(d.name(), "DataDescription");
    EXPECT_NE(d.status().find("\"Number of channels\": \"1\""), std::string::npos);
}
