#pragma once

#include <atomic>
#include <istream>
#include <mutex>
#include <string>

#include "model/ChannelList.h"
#include "model/HeaderBlock.h"

class VantrelMetaInformation;

// A recording (type "FILEIMPORT") is replayed at one line per cycle of this length, whatever
// rate its source is registered with.
inline constexpr long FILE_IMPORT_CYCLE_MICROS = 10000;

// The channels of one source with that source's sampling parameters. Shared by the source
// (which fills it), the sampling thread and the output side; the lock guards the channels.
class GenericDataDescription {
  public:
    // Takes rate, type and axis flag of the source from the registry (the process-wide one
    // unless another is given).
    explicit GenericDataDescription(int index, VantrelMetaInformation* registry = nullptr);
    virtual ~GenericDataDescription();
    GenericDataDescription(const GenericDataDescription&) = delete;
    GenericDataDescription& operator=(const GenericDataDescription&) = delete;

    void pushChannel(const ChannelDescription& channel);
    void clearChannels();
    int getNumberOfChannels();
    int getDataDescriptionSize() { return getNumberOfChannels(); }
    int getChannelDescriptionSize() { return getNumberOfChannels(); }
    // A copy of channel idx; throws std::out_of_range outside the channels.
    ChannelDescription getChannelAt(int idx);
    int getChannelIndex(const std::string& name);
    // A reference to channel index, not to be kept across clearChannels(); an index outside
    // the channels ends the process.
    ChannelDescription& operator[](int index);

    int triggerChannel() const { return m_triggerChannel.load(); }
    void triggerChannel(int triggerChannel);

    int getIndex() const { return m_index; }
    int getSamplingRate() const { return m_samplingRate; }
    float getSamplingPeriodIn_ms() const { return m_samplingPeriodIn_ms; }
    std::string getSamplingType() const { return m_samplingType; }
    bool isAxisNeededInChannel() const { return m_isAxisNeededInChannel; }
    std::string name() const { return "GenericDataDescription"; }

    bool operator==(GenericDataDescription& other);

    // Reads the eight-line header block of a measurement file.
    headerblock::Rows parseCSV(std::istream& in);
    friend std::istream& operator>>(std::istream& in, GenericDataDescription& description);

  private:
    const int m_index;
    std::mutex m_mutexForChannels;
    ChannelList m_Channels_Description;
    std::atomic<int> m_triggerChannel{-1};
    int m_samplingRate;
    bool m_isAxisNeededInChannel;
    std::string m_samplingType;
    float m_samplingPeriodIn_ms;
};
