// GET /metrics of the real binary while it replays a recording to a real broker: the text is
// valid, needs no login, and the published counter equals what a subscriber received.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <csignal>

#include "support/JsonText.h"
#include "support/MosquittoBroker.h"
#include "support/PrometheusText.h"
#include "support/SettingsBuilder.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::ParsedExposition;
using testsupport::parseJson;
using testsupport::SettingsBuilder;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// Each data row of the recording becomes one sample, so a complete replay leaves the subscriber
// with exactly this many timestamps.
constexpr long LINES = 240;  // 2.4 s at the file import's pace
constexpr const char* TOPIC = "vantrel/Press1/dc/all";

// Header rows name one channel, then each data row is "seconds;value;" with the time built from i:
// i=123 gives "1.23;123;", i=5 gives "0.05;5;", and the last row, i=239, gives "2.39;239;".
std::string recording() {
    std::string text =
        "Date;2024-06-12;\nAxis;X;\nKey;Speed;\nUnit;rpm;\nName;Speed;\nType;int;\n"
        "Description;speed;\nSource;PLC;\n";
    for (long i = 0; i < LINES; ++i) {
        text += std::to_string(i / 100) + "." + std::to_string(i % 100 / 10) +
                std::to_string(i % 10) + ";" + std::to_string(i) + ";\n";
    }
    return text;
}

// Counts samples, not messages: one message carries a whole packet, so the sizes of the timestamp
// arrays are summed over every message seen on TOPIC so far.
size_t samplesReceived(const MqttSubscriber& subscriber) {
    size_t samples = 0;
    for (const auto& message : subscriber.messagesOn(TOPIC)) {
        samples += parseJson(message.payload)["body"]["timestamp"].size();
    }
    return samples;
}

class MetricsEndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        // The recording is in the import folder before the settings exist, so it is already there
        // when the test starts the service.
        writeFile(vantrel.importDir() + "Press_2024-06-12 08.00.00.000_run.csv", recording());
        SettingsBuilder(vantrel)
            .api(port)
            .broker(broker.address())
            .allChannel(true)
            .fileImport("Press1")
            .write(vantrel);
    }

    // The metrics as the API serves them now, checked line by line; nothing without an answer.
    std::optional<ParsedExposition> metrics() {
        // Short timeouts make a hung server fail this attempt, so that waitUntil tries again
        // instead of blocking.
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        const auto result = client.Get("/metrics");
        if (!result || result->status != 200) return std::nullopt;
        // The last successful answer is kept for the Content-Type check and for failure messages.
        contentType = result->get_header_value("Content-Type");
        lastText = result->body;
        std::vector<std::string> problems;
        // Each line that does not parse is a non-fatal failure, and the parsed part is still
        // returned so the caller's checks go on.
        ParsedExposition parsed = testsupport::parseExposition(result->body, problems);
        for (const auto& problem : problems) ADD_FAILURE() << problem;
        return parsed;
    }

    // A missing series gives -1, which never equals a received count or 0, so an absent metric
    // fails the comparisons instead of passing them.
    double value(const ParsedExposition& parsed, const std::string& name) {
        return parsed.value(name, {{"source", "Press1"}, {"index", "0"}}).value_or(-1);
    }

    MosquittoBroker broker;
    VantrelProcess vantrel;
    int port = testsupport::freeLoopbackPort();
    std::string contentType;
    std::string lastText;
};

}  // namespace

TEST_F(MetricsEndToEnd, PublishedCounterEqualsTheSamplesTheSubscriberReceived) {
    // The subscriber is created before the service starts, so it is listening before the first
    // packet is published.
    MqttSubscriber subscriber(broker, TOPIC);
    vantrel.start();
    // Open without a login, although the settings routes need one.
    ASSERT_TRUE(waitUntil([&] { return metrics().has_value(); }, 60s))
        << "GET /metrics never answered\n"
        << vantrel.logText();
    // rfind at position 0 checks for a prefix, so a charset parameter may follow.
    EXPECT_EQ(contentType.rfind("text/plain; version=0.0.4", 0), 0u) << contentType;

    // This only waits for the whole recording to arrive; the counters can still lag behind it,
    // which the loop below waits for.
    ASSERT_TRUE(waitUntil([&] { return samplesReceived(subscriber) >= LINES; }, 90s))
        << "received " << samplesReceived(subscriber) << "\n"
        << vantrel.logText();
    // The last packet goes out once the replay has been idle for a packet's time; then every
    // sample read has been published and received.
    size_t received = 0;
    double published = -1;
    double read = -1;
    const bool settled = waitUntil(
        [&] {
            const auto parsed = metrics();
            if (!parsed) return false;
            received = samplesReceived(subscriber);
            published = value(*parsed, "vantrel_mqtt_samples_published_total");
            read = value(*parsed, "vantrel_source_samples_read_total");
            // The counts are whole numbers, so comparing the doubles exactly is sound.
            return published == static_cast<double>(received) && read == published;
        },
        60s);
    EXPECT_TRUE(settled) << "received " << received << ", published " << published << ", read "
                         << read << "\n"
                         << lastText;

    const auto parsed = metrics();
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(value(*parsed, "vantrel_mqtt_samples_published_total"),
              static_cast<double>(samplesReceived(subscriber)));
    // Every sample read went into the ring buffer.
    EXPECT_EQ(value(*parsed, "vantrel_ring_buffer_samples_stored_total"),
              value(*parsed, "vantrel_source_samples_read_total"));
    // After the replay, nothing was dropped and no samples remain buffered.
    for (const char* zero :
         {"vantrel_ring_buffer_samples_dropped_total", "vantrel_sink_samples_dropped_total",
          "vantrel_store_samples", "vantrel_ring_buffer_samples"}) {
        EXPECT_EQ(value(*parsed, zero), 0) << zero << "\n" << lastText;
    }
    EXPECT_GT(value(*parsed, "vantrel_ring_buffer_capacity_samples"), 0);
    // A file import source sends no OPC UA requests.
    EXPECT_TRUE(parsed->samplesOf("vantrel_opcua_read_requests_total").empty());
    // value_or(0) makes a missing metric fail these checks.
    EXPECT_GT(parsed->value("process_resident_memory_bytes").value_or(0), 0);
    EXPECT_GE(parsed->value("process_start_time_seconds").value_or(0),
              static_cast<double>(std::time(nullptr) - 600));

    // A clean shutdown on SIGTERM must exit with status 0.
    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(60s), 0);
}
