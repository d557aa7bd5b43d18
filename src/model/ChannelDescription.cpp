#include "model/ChannelDescription.h"

#include <utility>

ChannelDescription::ChannelDescription(int mod, int ter, float min, float max, float val)
    : m_value(val), m_minVal(min), m_maxVal(max), m_terminalIdx(ter), m_moduleIdx(mod) {}

// Every setter follows the same shape: change the field, hand back a copy.
#define VANTREL_CHANNEL_SETTER(Setter, Type, field)             \
    ChannelDescription ChannelDescription::Setter(Type value) { \
        field = std::move(value);                               \
        return *this;                                           \
    }

VANTREL_CHANNEL_SETTER(setValue, float, m_value)
VANTREL_CHANNEL_SETTER(setChannelKey, std::string, m_key)
VANTREL_CHANNEL_SETTER(setChannelName, std::string, m_name)
VANTREL_CHANNEL_SETTER(setChannelDescription, std::string, m_description)
VANTREL_CHANNEL_SETTER(setChannelUnit, std::string, m_unit)
VANTREL_CHANNEL_SETTER(setChannelAxis, std::string, m_axis)
VANTREL_CHANNEL_SETTER(setChannelType, std::string, m_type)
VANTREL_CHANNEL_SETTER(setChannelAddress, std::string, m_address)
VANTREL_CHANNEL_SETTER(setChannelSource, std::string, m_source)
VANTREL_CHANNEL_SETTER(setChannelMinVal, float, m_minVal)
VANTREL_CHANNEL_SETTER(setChannelMaxVal, float, m_maxVal)
VANTREL_CHANNEL_SETTER(setChannelConversionFactor, float, m_conversionFactor)
VANTREL_CHANNEL_SETTER(setChannelOffset, float, m_offset)
VANTREL_CHANNEL_SETTER(setModuleIdx, int, m_moduleIdx)
VANTREL_CHANNEL_SETTER(setTerminalIdx, int, m_terminalIdx)

#undef VANTREL_CHANNEL_SETTER

bool ChannelDescription::operator==(const ChannelDescription& other) const {
    return m_key == other.m_key && m_description == other.m_description && m_type == other.m_type &&
           m_axis == other.m_axis && m_name == other.m_name && m_unit == other.m_unit &&
           m_minVal == other.m_minVal && m_maxVal == other.m_maxVal && m_address == other.m_address;
}
