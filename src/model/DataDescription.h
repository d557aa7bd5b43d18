#pragma once

#include <string>

#include "frame/StatusProvider.h"
#include "model/ChannelList.h"

// The process-wide channel set of the module-based sources. Same channel operations as a
// source's description, without a lock: it is used only while such a source is initialised.
class DataDescription : public StatusProvider {
  public:
    static DataDescription* getInstance();

    DataDescription() = default;
    ~DataDescription() override = default;

    std::string name() override { return "DataDescription"; }
    std::string status() override;

    void pushChannel(const ChannelDescription& channel) { m_Channels_Description.push(channel); }
    void clearChannels() { m_Channels_Description.clear(); }
    int getDataDescriptionSize() const { return m_Channels_Description.size(); }
    int getNummberOfChannels() const { return m_Channels_Description.size(); }
    ChannelDescription getChannelAt(int idx) const { return m_Channels_Description.at(idx); }
    int getChannelIndex(const std::string& name) const {
        return m_Channels_Description.indexOf(name);
    }
    ChannelDescription& operator[](int index) { return m_Channels_Description.ref(index); }

    int triggerChannel() const { return m_triggerChannel; }
    void triggerChannel(int triggerChannel) {
        m_triggerChannel = m_Channels_Description.acceptedTrigger(triggerChannel);
    }

    int getSamplingRate() const { return m_samplingRate; }
    float getSamplingPeriodIn_ms() const { return m_samplingPeriodIn_ms; }
    std::string getSamplingType() const { return m_samplingType; }

  private:
    ChannelList m_Channels_Description;
    int m_triggerChannel = 0;
    int m_samplingRate = -1;
    std::string m_samplingType = "DUMMY";
    float m_samplingPeriodIn_ms = -1000.0f;
};
