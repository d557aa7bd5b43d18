#include "acquisition/SourceEntryInfo.h"

#include <gtest/gtest.h>

#include "acquisition/Module.h"

// Every field lands in its own place: each has a value of its own, so a swap shows.
TEST(SourceEntryInfo, EntryBecomesTheChannelAtItsPlace) {
    const SourceEntryInfo entry{"Speed",  "ns=2;s=Line.Speed",
                                "double", "Spindle speed",
                                "X",      "rpm",
                                -5.0f,    24000.0f,
                                "PLC",    2.5f,
                                7.0f};
    const ChannelDescription channel = channelDescriptionOf(entry, "Line.Speed", 3, 4);
    EXPECT_EQ(channel.getChannelKey(), "Speed");
    EXPECT_EQ(channel.getChannelDescription(), "ns=2;s=Line.Speed");
    EXPECT_EQ(channel.getChannelType(), "double");
    EXPECT_EQ(channel.getChannelName(), "Spindle speed");
    EXPECT_EQ(channel.getChannelAxis(), "X");
    EXPECT_EQ(channel.getChannelUnit(), "rpm");
    EXPECT_EQ(channel.getChannelMinVal(), -5.0f);
    EXPECT_EQ(channel.getChannelMaxVal(), 24000.0f);
    EXPECT_EQ(channel.getChannelSource(), "PLC");
    EXPECT_EQ(channel.getChannelConversionFactor(), 2.5f);
    EXPECT_EQ(channel.getChannelOffset(), 7.0f);
    EXPECT_EQ(channel.getChannelAddress(), "Line.Speed");
    EXPECT_EQ(channel.getModuleIdx(), 3);
    EXPECT_EQ(channel.getTerminalIdx(), 4);
    EXPECT_EQ(channel.getValue(), 0.0f);
}

TEST(SourceEntryInfo, TerminalAsARecord) {
    Terminal terminal;
    terminal.m_name = "Temperature";
    terminal.m_description = "Oil temperature";
    terminal.m_maxValue = 150.0f;
    terminal.m_minValue = -20.0f;
    terminal.m_unit = "degC";
    terminal.m_conversionFactor = 0.1f;
    terminal.m_offset = -3.0f;
    terminal.m_address = "AI2";
    terminal.m_source = "pt100";
    terminal.m_type = "float";
    terminal.m_axis = "Z";
    const ChannelDescription channel =
        channelDescriptionOf(sourceEntryOf(terminal), terminal.m_address, 1, 2);
    EXPECT_EQ(channel.getChannelKey(), "");
    EXPECT_EQ(channel.getChannelName(), "Temperature");
    EXPECT_EQ(channel.getChannelDescription(), "Oil temperature");
    EXPECT_EQ(channel.getChannelMaxVal(), 150.0f);
    EXPECT_EQ(channel.getChannelMinVal(), -20.0f);
    EXPECT_EQ(channel.getChannelUnit(), "degC");
    EXPECT_EQ(channel.getChannelConversionFactor(), 0.1f);
    EXPECT_EQ(channel.getChannelOffset(), -3.0f);
    EXPECT_EQ(channel.getChannelAddress(), "AI2");
    EXPECT_EQ(channel.getChannelSource(), "pt100");
    EXPECT_EQ(channel.getChannelType(), "float");
    EXPECT_EQ(channel.getChannelAxis(), "Z");
    EXPECT_EQ(channel.getModuleIdx(), 1);
    EXPECT_EQ(channel.getTerminalIdx(), 2);
}
