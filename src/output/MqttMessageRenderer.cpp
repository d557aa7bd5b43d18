/*
 * Renders the JSON texts of one source's messages by joining fixed fragments with escaped texts
 * and formatted values. The constructor renders the description message and the content header
 * once and keeps the escaped channel keys. For each packet, either one channel object is rendered
 * per channel and allChannelMessage joins them, or packetStamps is rendered once and
 * channelMessage is called per channel with it. The value loops write numbers through a stack
 * buffer and can be given up between blocks of samples.
 */
#include "output/MqttMessageRenderer.h"

#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "output/JsonText.h"

namespace {

// Samples between two questions whether to stop while rendering a channel.
constexpr std::size_t SAMPLES_PER_STOP_CHECK = 1024;

// The text of a channel object around its key and values.
constexpr std::string_view OBJECT_OPENING = "{ \"key\": \"";
constexpr std::string_view OBJECT_VALUES = "\", \"value\": [";
constexpr std::string_view OBJECT_CLOSING = "]}";

// Indexes the vectors by channel; a channel must lie between 0 and channels() - 1, since
// operator[] does not check.
std::size_t slot(int index) { return static_cast<std::size_t>(index); }

// A fixed stack buffer that collects small pieces and hands them to the output string in large
// blocks, so the per-value work is a few byte writes.
class ChunkWriter {
  public:
    explicit ChunkWriter(std::string& out) : m_out(out) {}
    // Pending bytes reach the output when the writer goes out of scope, including on an early
    // return, so a rendering that was given up leaves its partial text in the output.
    ~ChunkWriter() { flush(); }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // Room for at least `size` characters; write them, then commit the new end.
    char* reserve(std::size_t size) {
        // A flush only empties the buffer, so a request larger than its 8192 bytes would not fit.
        if (m_used + size > sizeof m_buffer) flush();
        return m_buffer + m_used;
    }
    char* end() { return m_buffer + sizeof m_buffer; }
    // `newEnd` must come from writing after reserve and stay within end().
    void commit(char* newEnd) { m_used = static_cast<std::size_t>(newEnd - m_buffer); }
    void flush() {
        m_out.append(m_buffer, m_used);
        m_used = 0;
    }

  private:
    std::string& m_out;
    std::size_t m_used = 0;
    char m_buffer[8192];
};

// The quoted values of one channel, separated by commas: numbers through `writeNumber` (at most
// `maxNumberChars` characters), texts escaped. False as soon as `stopAsked()` holds; it is asked
// every SAMPLES_PER_STOP_CHECK samples.
template <typename WriteNumber>
bool appendChannelValues(std::string& out, const std::vector<DataSample>& samples, int channel,
                         const MqttMessageRenderer::StopAsked& stopAsked,
                         std::size_t maxNumberChars, WriteNumber writeNumber) {
    ChunkWriter writer(out);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Asked at samples 0, 1024, 2048 and so on: 3000 samples ask three times.
        if (stopAsked && i % SAMPLES_PER_STOP_CHECK == 0 && stopAsked()) return false;
        const DataSample& sample = samples[i];
        if (sample.getSensorTypeData(channel) == DataSample::TYPE_NUMBER) {
            // The three extra characters are the comma and the two quotes around the number.
            char* p = writer.reserve(maxNumberChars + 3);
            if (i > 0) *p++ = ',';
            *p++ = '"';
            p = writeNumber(p, writer.end(), sample.getDoubleValue(channel));
            *p++ = '"';
            writer.commit(p);
        } else {
            // Buffered numbers must reach the output before a text value is appended there
            // directly, or the values would change order.
            writer.flush();
            if (i > 0) out += ',';
            out += '"';
            jsontext::appendEscaped(out, sample.getStringValue(channel));
            out += '"';
        }
    }
    return true;
}

// The samples' timestamps, separated by commas.
void appendStamps(std::string& out, const std::vector<DataSample>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) out += ',';
        jsontext::appendInt(out, samples[i].getUnixTimeStamp());
    }
}

}  // namespace

MqttMessageRenderer::MqttMessageRenderer(const std::string& sourceName,
                                         GenericDataDescription* description)
    : m_uriJson(jsontext::escaped(sourceName)) {
    // descriptionBody fills m_channelKeys, so it must run before the loop below that measures the
    // channel object frames.
    m_descriptionMessage = header("DataDescription") + descriptionBody(description) + "}";
    m_contentHeader = header("DataContent");
    for (const std::string& key : m_channelKeys) {
        // For a key "a": 10 + 1 + 13 + 2 = 26 characters.
        m_channelObjectFrameChars +=
            OBJECT_OPENING.size() + key.size() + OBJECT_VALUES.size() + OBJECT_CLOSING.size();
    }
}

// The header entries in ascending key order.
std::string MqttMessageRenderer::header(const char* key) const {
    // The std::map orders the entries as key, message_type, source_id; the header ends with "},"
    // and leaves the outer object open for the body.
    const std::map<std::string, std::string> objects = {
        {"message_type", "MQTT"}, {"key", key}, {"source_id", m_uriJson}};
    std::string text = "{\"header\": { ";
    std::size_t written = 0;
    for (const auto& [name, value] : objects) {
        text += '"';
        text += name;
        text += "\": \"";
        text += value;
        // Only the last entry closes the header object.
        text += ++written < objects.size() ? "\"," : "\"},";
    }
    return text;
}

std::string MqttMessageRenderer::descriptionBody(GenericDataDescription* description) {
    // A copy of the channels first: the description may change while it is read.
    std::vector<ChannelDescription> channels;
    int samplingRate = 0;
    // Without a description the body has an empty channel array and a frequency of 0.
    if (description != nullptr) {
        const int count = description->getNumberOfChannels();
        try {
            // An out_of_range from getChannelAt ends the copy; the channels read before it are
            // kept.
            for (int i = 0; i < count; ++i) channels.push_back(description->getChannelAt(i));
        } catch (const std::out_of_range&) {
            // Channels removed meanwhile: keep those read.
        }
        samplingRate = description->getSamplingRate();
    }

    std::string body = "\"body\":{\"uri\": \"" + m_uriJson + "\",\"normalizationOfTimeToSec\": ";
    jsontext::appendFixed6(body, 1e-6);
    body += ",\"channelDescriptions\": [";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const ChannelDescription& channel = channels[i];
        // Keys are kept escaped and in channel order, so their position is the channel index the
        // rendering methods take.
        m_channelKeys.push_back(jsontext::escaped(channel.getChannelKey()));
        body += "{\"key\": \"";
        body += m_channelKeys.back();
        const std::pair<const char*, std::string> labels[] = {
            {"\"path\": \"", channel.getChannelDescription()},
            {"\"type\": \"", channel.getChannelType()},
            {"\"axis\": \"", channel.getChannelAxis()},
            {"\"name\": \"", channel.getChannelName()},
            {"\"unit\": \"", channel.getChannelUnit()},
            {"\"source\": \"", channel.getChannelSource()}};
        for (const auto& [opening, value] : labels) {
            // Each label first closes the previous string value with its quote and comma.
            body += "\",";
            body += opening;
            jsontext::appendEscaped(body, value);
        }
        body += "\",\"min\": ";
        jsontext::appendFixed6(body, channel.getChannelMinVal());
        body += ",\"max\": ";
        jsontext::appendFixed6(body, channel.getChannelMaxVal());
        body += "}";
        // The last channel closes the array; an empty list is closed below instead.
        body += i + 1 < channels.size() ? "," : "],";
    }
    if (channels.empty()) body += "],";
    body += "\"frequency\": ";
    jsontext::appendInt(body, samplingRate);
    body += "}";
    return body;
}

std::size_t MqttMessageRenderer::sampleValueChars(const DataSample& sample) const {
    std::size_t chars = 0;
    char number[jsontext::G17_MAX_CHARS];
    std::string text;
    for (int c = 0; c < channels(); ++c) {
        if (sample.getSensorTypeData(c) == DataSample::TYPE_NUMBER) {
            const char* end =
                jsontext::writeG17(number, number + sizeof number, sample.getDoubleValue(c));
            chars += static_cast<std::size_t>(end - number);
        } else {
            text.clear();
            jsontext::appendEscaped(text, sample.getStringValue(c));
            chars += text.size();
        }
        // Counts a separator for every value, one more than the rendered text has.
        chars += 3;  // the quotes and the separator
    }
    return chars;
}

bool MqttMessageRenderer::channelObject(const std::vector<DataSample>& samples, int channel,
                                        std::size_t valueChars, std::string& out,
                                        const StopAsked& stopAsked) const {
    const std::string& key = m_channelKeys[slot(channel)];
    out.clear();
    // The 32 characters of slack cover the 25 characters of the three fragments around the key.
    out.reserve(samples.size() * valueChars + key.size() + 32);
    out += OBJECT_OPENING;
    out += key;
    out += OBJECT_VALUES;
    // Numbers use 17 significant digits here, unlike the fixed six decimals of per-channel
    // messages.
    if (!appendChannelValues(out, samples, channel, stopAsked, jsontext::G17_MAX_CHARS,
                             jsontext::writeG17)) {
        return false;
    }
    out += OBJECT_CLOSING;
    return true;
}

std::string MqttMessageRenderer::allChannelMessage(
    const std::vector<DataSample>& samples, const std::string& sourceName,
    const std::vector<std::string>& channelObjects) const {
    // Sized with 18 characters per timestamp, 64 for the fixed fragments and one comma per channel
    // object.
    std::size_t size =
        m_contentHeader.size() + 64 + m_uriJson.size() + sourceName.size() + samples.size() * 18;
    for (const std::string& object : channelObjects) size += object.size() + 1;
    std::string message;
    message.reserve(size);
    message += m_contentHeader;
    message += "\"body\":{\"uri\": \"";
    message += m_uriJson;
    message += "\",\"source\": \"";
    jsontext::appendEscaped(message, sourceName);
    message += "\",\"timestamp\": [";
    appendStamps(message, samples);
    message += "],\"dataValues\":[";
    // `channelObjects` must hold at least channels() entries, in channel order.
    for (int c = 0; c < channels(); ++c) {
        if (c > 0) message += ',';
        message += channelObjects[slot(c)];
    }
    message += "]}}";
    return message;
}

// Rendered once per packet, so the timestamps are formatted once and not again for every channel.
std::string MqttMessageRenderer::packetStamps(const std::vector<DataSample>& samples) {
    std::string stamps;
    stamps.reserve(samples.size() * 18 + 32);
    stamps += "\"timestamp\": [";
    appendStamps(stamps, samples);
    stamps += "],";
    return stamps;
}

bool MqttMessageRenderer::channelMessage(const std::vector<DataSample>& samples, int channel,
                                         const std::string& stamps, std::string& out,
                                         const StopAsked& stopAsked) const {
    const std::string& key = m_channelKeys[slot(channel)];
    out.clear();
    out.reserve(m_contentHeader.size() + m_uriJson.size() + stamps.size() + key.size() + 64 +
                samples.size() * EXPECTED_VALUE_CHARS);
    out += m_contentHeader;
    out += "\"body\":{\"uri\": \"";
    out += m_uriJson;
    out += "\",";
    out += stamps;
    out += "\"dataValues\":{\"key\": \"";
    out += key;
    out += "\",\"value\": [";
    if (!appendChannelValues(out, samples, channel, stopAsked, jsontext::FIXED6_MAX_CHARS,
                             jsontext::writeFixed6)) {
        return false;
    }
    // Closes the value array, the dataValues object, the body and the message.
    out += "]}}}";
    return true;
}
