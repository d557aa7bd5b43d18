#include "acquisition/SourceEntryInfo.h"

#include "acquisition/Module.h"

ChannelDescription channelDescriptionOf(const SourceEntryInfo& entry, const std::string& address,
                                        int module, int terminal) {
    ChannelDescription channel(module, terminal, entry.min, entry.max, 0.0f);
    channel.setChannelKey(entry.Key);
    channel.setChannelDescription(entry.Path);
    channel.setChannelType(entry.Type);
    channel.setChannelAxis(entry.Axis);
    channel.setChannelName(entry.Signal);
    channel.setChannelUnit(entry.Unit);
    channel.setChannelSource(entry.source);
    channel.setChannelConversionFactor(entry.conversionFactor);
    channel.setChannelOffset(entry.offset);
    channel.setChannelAddress(address);
    return channel;
}

SourceEntryInfo sourceEntryOf(const Terminal& terminal) {
    return SourceEntryInfo{.Key = {},
                           .Path = terminal.m_description,
                           .Type = terminal.m_type,
                           .Signal = terminal.m_name,
                           .Axis = terminal.m_axis,
                           .Unit = terminal.m_unit,
                           .min = terminal.m_minValue,
                           .max = terminal.m_maxValue,
                           .source = terminal.m_source,
                           .conversionFactor = terminal.m_conversionFactor,
                           .offset = terminal.m_offset};
}
