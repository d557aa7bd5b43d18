#include "support/ReplayedRecording.h"

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "support/UtcTime.h"

namespace testsupport {

namespace {

double numberOf(const Json::Value& value) {
    return value.isString() ? std::stod(value.asString()) : value.asDouble();
}

}  // namespace

std::string Recording::fileName() const {
    char name[64];
    std::snprintf(name, sizeof name, "Press_2024-06-12 %02d.00.00.000_run.csv", hour);
    return name;
}

int64_t Recording::start() const { return utcMicros(hour); }

std::string Recording::channelKey(int channel) {
    if (channel == 0) {
        return "Speed";
    }
    char key[16];
    std::snprintf(key, sizeof key, "T%03d", channel);
    return key;
}

std::string Recording::text() const {
    const std::vector<std::pair<std::string, std::function<std::string(int)>>> header{
        {"Date", [](int) { return std::string("2024-06-12"); }},
        {"Axis", [](int) { return std::string("X"); }},
        {"Key", channelKey},
        {"Unit", [](int c) { return std::string(c == 0 ? "rpm" : "C"); }},
        {"Name", channelKey},
        {"Type", [](int c) { return std::string(c == 0 ? "int" : "double"); }},
        {"Description", channelKey},
        {"Source", [](int) { return std::string("PLC"); }}};
    std::string text;
    for (const auto& [label, field] : header) {
        text += label + ";";
        for (int c = 0; c < channels; ++c) {
            text += field(c) + ";";
        }
        text += "\n";
    }
    text.reserve(text.size() + static_cast<size_t>(lines) * (12 + 8 * channels));
    for (long i = 0; i < lines; ++i) {
        const std::string index = std::to_string(i);
        const std::string hundredths = std::to_string(i % 100);
        text +=
            std::to_string(i / 100) + (i % 100 < 10 ? ".0" : ".") + hundredths + ";" + index + ";";
        for (int c = 1; c < channels; ++c) {
            text += index + ".5;";
        }
        text += "\n";
    }
    return text;
}

std::optional<long> Recording::lineOf(int64_t timestamp) const {
    const int64_t offset = timestamp - start();
    const long line = std::lround(static_cast<double>(offset) / LINE_STEP_MICROS);
    // Converting the time column may cut a microsecond off.
    if (line < 0 || line >= lines || std::llabs(offset - line * LINE_STEP_MICROS) > 1) {
        return std::nullopt;
    }
    return line;
}

Arrivals::Arrivals(const MqttSubscriber& subscriber, std::string dataTopics,
                   std::set<std::string> channels)
    : m_subscriber(subscriber),
      m_dataTopics(std::move(dataTopics)),
      m_channels(std::move(channels)) {}

bool Arrivals::update() {
    const auto received = m_subscriber.messagesAfter(m_offset);
    for (const auto& message : received) {
        if (message.topic.rfind(m_dataTopics, 0) != 0) {
            continue;
        }
        try {
            add(message.topic.substr(m_dataTopics.size()), parseJson(message.payload)["body"]);
        } catch (const std::exception& e) {
            m_unreadable.push_back(message.topic + ": " + e.what());
        }
        ++m_messages;
    }
    return !received.empty();
}

void Arrivals::add(const std::string& channel, const Json::Value& body) {
    const Json::Value& stamps = body["timestamp"];
    std::vector<std::pair<std::string, const Json::Value*>> values;
    if (channel == "all") {
        for (const auto& entry : body["dataValues"]) {
            values.emplace_back(entry["key"].asString(), &entry["value"]);
        }
    } else {
        if (body["dataValues"]["key"].asString() != channel) {
            throw std::runtime_error("the message names channel " +
                                     body["dataValues"]["key"].asString());
        }
        values.emplace_back(channel, &body["dataValues"]["value"]);
    }
    for (const auto& [key, list] : values) {
        if (!m_channels.empty() && m_channels.count(key) == 0) {
            continue;
        }
        if (list->size() != stamps.size()) {
            throw std::runtime_error(std::to_string(stamps.size()) + " timestamps but " +
                                     std::to_string(list->size()) + " values of " + key);
        }
        for (Json::ArrayIndex i = 0; i < stamps.size(); ++i) {
            m_samples.push_back({key, m_messages, stamps[i].asInt64(), numberOf((*list)[i])});
        }
    }
}

bool isEndOfFile(const Arrival& sample) { return sample.value <= END_OF_FILE_VALUE; }

// Whether the value is the one the recording holds at the line.
bool valueFits(const Arrival& sample, long line) {
    const double expected = static_cast<double>(line) + (sample.channel == "Speed" ? 0.0 : 0.5);
    return std::fabs(sample.value - expected) < 1e-6;
}

// The lines of the recording that arrived on the channel in messages from `fromMessage` on.
std::set<long> linesOf(const Arrivals& arrivals, const Recording& recording,
                       const std::string& channel, size_t fromMessage) {
    std::set<long> lines;
    for (const auto& sample : arrivals.samples()) {
        if (sample.channel != channel || sample.message < fromMessage) {
            continue;
        }
        if (const auto line = recording.lineOf(sample.timestamp);
            line && valueFits(sample, *line)) {
            lines.insert(*line);
        }
    }
    return lines;
}

// The distinct end-of-file samples of the channel taken from the source at or after the time.
std::set<int64_t> endMarks(const Arrivals& arrivals, const std::string& channel,
                           int64_t readNotBefore) {
    std::set<int64_t> marks;
    for (const auto& sample : arrivals.samples()) {
        if (sample.channel == channel && isEndOfFile(sample) && sample.timestamp >= readNotBefore) {
            marks.insert(sample.timestamp);
        }
    }
    return marks;
}

// Samples that are neither a line of one of the recordings with its value nor an end-of-file
// sample.
std::string strays(const Arrivals& arrivals, const std::vector<Recording>& recordings) {
    std::ostringstream out;
    size_t count = 0;
    for (const auto& sample : arrivals.samples()) {
        if (isEndOfFile(sample)) {
            continue;
        }
        bool known = false;
        for (const auto& recording : recordings) {
            const auto line = recording.lineOf(sample.timestamp);
            known = known || (line && valueFits(sample, *line));
        }
        if (!known && ++count <= 5) {
            out << " " << sample.channel << "@" << sample.timestamp << "=" << sample.value;
        }
    }
    for (const auto& text : arrivals.unreadable()) {
        out << " unreadable message (" << text << ")";
    }
    return count == 0 && arrivals.unreadable().empty()
               ? std::string()
               : std::to_string(count) + " stray samples:" + out.str();
}

// The lines of [from, to) that are not in the set, as ranges ("" when none is missing).
std::string missing(const std::set<long>& lines, long from, long to) {
    std::ostringstream out;
    long count = 0;
    int ranges = 0;
    for (long line = from; line < to; ++line) {
        if (lines.count(line) != 0) {
            continue;
        }
        long end = line;
        while (end < to && lines.count(end) == 0) {
            ++end;
        }
        count += end - line;
        if (++ranges <= 8) {
            out << " [" << line << ", " << end << ")";
        }
        line = end;
    }
    return count == 0 ? std::string() : std::to_string(count) + " missing:" + out.str();
}

}  // namespace testsupport
