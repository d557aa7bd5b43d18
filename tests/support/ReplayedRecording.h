#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/JsonText.h"
#include "support/MosquittoBroker.h"

namespace testsupport {

// A recording replayed through the real binary, and the samples that reach a subscriber from
// it. Samples are told apart by their timestamps: line i of a recording is 10 ms after line
// i - 1, its "Speed" channel holds i and every other channel i + 0.5. A file import replays
// about a hundred lines a second whatever its time column says, and a packet holds five
// seconds of that, 500 samples. Start times are taken in UTC: tests set TZ=UTC for themselves
// and the binary.
constexpr int64_t LINE_STEP_MICROS = 10000;
constexpr long SAMPLES_PER_PACKET = 500;
constexpr double END_OF_FILE_VALUE = -9999;

// A recording of `lines` data lines that starts on 2024-06-12 at <hour>:00 (UTC). Channel 0 is
// "Speed" (int), the others "T001", "T002", ... (double).
struct Recording {
    int hour;
    long lines;
    int channels = 2;

    std::string fileName() const;
    int64_t start() const;
    static std::string channelKey(int channel);
    std::string text() const;
    // The line a timestamp belongs to, if it belongs to this recording.
    std::optional<long> lineOf(int64_t timestamp) const;
};

// One sample of one channel as it reached the subscriber.
struct Arrival {
    std::string channel;
    size_t message;  // position of its message in the order of arrival
    int64_t timestamp;
    double value;
};

// The samples on a source's data topics ("<prefix>/<source>/dc/"), in the order they arrived.
// Reads on where the last update stopped, so that polling a run of many thousand messages
// stays cheap.
class Arrivals {
  public:
    // Only the given channels are kept (all when empty).
    explicit Arrivals(const MqttSubscriber& subscriber,
                      std::string dataTopics = "vantrel/Press1/dc/",
                      std::set<std::string> channels = {});

    // True when messages arrived since the last update.
    bool update();

    size_t messages() const { return m_messages; }
    const std::vector<Arrival>& samples() const { return m_samples; }
    const std::vector<std::string>& unreadable() const { return m_unreadable; }

  private:
    void add(const std::string& channel, const Json::Value& body);

    const MqttSubscriber& m_subscriber;
    const std::string m_dataTopics;
    const std::set<std::string> m_channels;
    size_t m_offset = 0;
    size_t m_messages = 0;
    std::vector<Arrival> m_samples;
    std::vector<std::string> m_unreadable;
};

bool isEndOfFile(const Arrival& sample);
// Whether the value is the one the recording holds at the line.
bool valueFits(const Arrival& sample, long line);
// The lines of the recording that arrived on the channel in messages from `fromMessage` on.
std::set<long> linesOf(const Arrivals& arrivals, const Recording& recording,
                       const std::string& channel, size_t fromMessage = 0);
// The distinct end-of-file samples of the channel taken from the source at or after the time.
std::set<int64_t> endMarks(const Arrivals& arrivals, const std::string& channel,
                           int64_t readNotBefore = 0);
// Samples that are neither a line of one of the recordings with its value nor an end-of-file
// sample ("" when there is none).
std::string strays(const Arrivals& arrivals, const std::vector<Recording>& recordings);
// The lines of [from, to) that are not in the set, as ranges ("" when none is missing).
std::string missing(const std::set<long>& lines, long from, long to);

}  // namespace testsupport
