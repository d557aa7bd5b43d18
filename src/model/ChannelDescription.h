#pragma once

#include <string>

// Describes one channel of a source: identity, labels, range, scaling and module position.
// Each setter changes the object and returns a copy of the updated description.
class ChannelDescription {
  public:
    ChannelDescription() = default;
    ChannelDescription(int mod, int ter, float min, float max, float val);
    virtual ~ChannelDescription() = default;
    ChannelDescription(const ChannelDescription&) = default;
    ChannelDescription& operator=(const ChannelDescription&) = default;

    float getValue() const { return m_value; }
    std::string getChannelKey() const { return m_key; }
    std::string getChannelName() const { return m_name; }
    std::string getChannelDescription() const { return m_description; }
    std::string getChannelUnit() const { return m_unit; }
    std::string getChannelAxis() const { return m_axis; }
    std::string getChannelType() const { return m_type; }
    std::string getChannelAddress() const { return m_address; }
    std::string getChannelSource() const { return m_source; }
    float getChannelMinVal() const { return m_minVal; }
    float getChannelMaxVal() const { return m_maxVal; }
    float getChannelConversionFactor() const { return m_conversionFactor; }
    float getChannelOffset() const { return m_offset; }
    int getModuleIdx() const { return m_moduleIdx; }
    int getTerminalIdx() const { return m_terminalIdx; }

    ChannelDescription setValue(float value);
    ChannelDescription setChannelKey(std::string key);
    ChannelDescription setChannelName(std::string name);
    ChannelDescription setChannelDescription(std::string description);
    ChannelDescription setChannelUnit(std::string unit);
    ChannelDescription setChannelAxis(std::string axis);
    ChannelDescription setChannelType(std::string type);
    ChannelDescription setChannelAddress(std::string address);
    ChannelDescription setChannelSource(std::string source);
    ChannelDescription setChannelMinVal(float minVal);
    ChannelDescription setChannelMaxVal(float maxVal);
    ChannelDescription setChannelConversionFactor(float factor);
    ChannelDescription setChannelOffset(float offset);
    ChannelDescription setModuleIdx(int moduleIdx);
    ChannelDescription setTerminalIdx(int terminalIdx);

    // Equal identity and labels: key, description, type, axis, name, unit, range and address.
    bool operator==(const ChannelDescription& other) const;

  private:
    float m_value = 0;
    std::string m_key;
    std::string m_description;
    std::string m_type;
    std::string m_axis;
    std::string m_name;
    std::string m_unit;
    float m_minVal = 0;
    float m_maxVal = 0;
    std::string m_source;
    float m_conversionFactor = 0;
    float m_offset = 0;
    std::string m_address;
    int m_terminalIdx = 0;
    int m_moduleIdx = 0;
};
