#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "model/DataSample.h"

class GenericDataDescription;

// The texts of the JSON messages one source publishes, from fixed fragments and values:
//   - the data-description message, rendered once from the description;
//   - the all-channel data-content message: header, then a body of one channel object per
//     channel (numbers with 17 significant digits);
//   - the per-channel data-content message of one channel (numbers in fixed notation with six
//     decimals). This is the only renderer of per-channel messages.
// Texts (source name, keys, labels, text values) are escaped as JSON strings; a message whose
// texts need no escaping is the plain concatenation of the fixed fragments.
//
// The channels are those of the description when the renderer is made. Touches no thread and
// no file; the channel renderings may run on several threads at once.
class MqttMessageRenderer {
  public:
    // Asked now and then during a long rendering; true gives it up. Empty: never asked.
    using StopAsked = std::function<bool()>;
    // Typical length of one rendered value with its quotes and separator, to size the output.
    static constexpr std::size_t EXPECTED_VALUE_CHARS = 22;

    MqttMessageRenderer(const std::string& sourceName, GenericDataDescription* description);

    int channels() const { return static_cast<int>(m_channelKeys.size()); }
    const std::string& descriptionMessage() const { return m_descriptionMessage; }
    // The header every data-content message starts with.
    const std::string& contentHeader() const { return m_contentHeader; }

    // The characters the values of `sample` take in the channel objects, each with its quotes
    // and separator: sizes the channel objects of a packet before any packet was rendered.
    std::size_t sampleValueChars(const DataSample& sample) const;
    // The characters of all channel objects that are not values: keys and brackets.
    std::size_t channelObjectFrameChars() const { return m_channelObjectFrameChars; }
    // The channel object of the all-channel body; `valueChars` sizes the output. False when
    // `stopAsked` gave it up.
    bool channelObject(const std::vector<DataSample>& samples, int channel, std::size_t valueChars,
                       std::string& out, const StopAsked& stopAsked = {}) const;
    // The whole all-channel message: the header, then the body around the channel objects,
    // for the source named `sourceName`, written into one string sized for all of it.
    std::string allChannelMessage(const std::vector<DataSample>& samples,
                                  const std::string& sourceName,
                                  const std::vector<std::string>& channelObjects) const;

    // The timestamp member that every per-channel message of the packet shares.
    static std::string packetStamps(const std::vector<DataSample>& samples);
    // The whole per-channel message of one channel; `stamps` from packetStamps. False when
    // `stopAsked` gave it up.
    bool channelMessage(const std::vector<DataSample>& samples, int channel,
                        const std::string& stamps, std::string& out,
                        const StopAsked& stopAsked = {}) const;

  private:
    std::string header(const char* key) const;
    std::string descriptionBody(GenericDataDescription* description);

    std::string m_uriJson;                   // the escaped source name
    std::vector<std::string> m_channelKeys;  // escaped
    std::size_t m_channelObjectFrameChars = 0;
    std::string m_contentHeader;
    std::string m_descriptionMessage;
};
