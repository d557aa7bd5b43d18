// The metrics text read back by a strict parser of the exposition format: every line valid,
// HELP and TYPE once per family, label values escaped, and each value where it belongs.
#include "api/MetricsRenderer.h"

#include <gtest/gtest.h>

#include <memory>

#include "diagnosis/RuntimeTests.h"
#include "model/GenericRingBuffer.h"
#include "model/VantrelMetaInformation.h"
#include "support/PrometheusText.h"

using testsupport::ParsedExposition;
using testsupport::parseExposition;

namespace {

// A name with every character that needs escaping in a label value.
const std::string AWKWARD_NAME = "Lathe \"7\" C:\\data\nline two";

class MetricsRendererTest : public testing::Test {
  protected:
    void SetUp() override {
        registry.addSource(AWKWARD_NAME, "", "FILEIMPORT", 1, "", 0, false);
        registry.addSource("Press4", "opc.tcp://127.0.0.1:4840", "OPC", 10, "[]", 1, false);
    }

    ParsedExposition renderAndParse() {
        MetricsRenderer renderer(
            {{&registry, &diagnosis}, [] {
                 return std::optional<ProcessStats>(ProcessStats{1765000000.25, 12345678, 3.5});
             }});
        text = renderer.render();
        std::vector<std::string> problems;
        ParsedExposition parsed = parseExposition(text, problems);
        for (const auto& problem : problems) ADD_FAILURE() << problem << "\n" << text;
        return parsed;
    }

    static std::map<std::string, std::string> source(int index) {
        return {{"source", index == 0 ? AWKWARD_NAME : "Press4"}, {"index", std::to_string(index)}};
    }

    int64_t now = 1765000000000000;
    RuntimeTests diagnosis{[this] { return now; }};
    VantrelMetaInformation registry{&diagnosis};
    std::string text;
};

}  // namespace

TEST_F(MetricsRendererTest, EveryLineIsValidAndEveryValueIsWhereItBelongs) {
    SourceCounters& lathe = registry.counters(0);
    lathe.samplesRead = 120;
    lathe.samplesStored = 117;
    lathe.samplesDroppedFull = 3;
    lathe.samplesPublished = 110;
    lathe.samplesInStore = 5;
    lathe.samplesDroppedBySink = 2;
    SourceCounters& press = registry.counters(1);
    press.opcReadRequests = 40;
    press.opcReadErrors = 4;
    press.samplesPlaceholder = 30;

    auto buffer = std::make_shared<GenericRingBuffer>(5, "Press4 (MQTT)", 1,
                                                      RingBufferEnvironment{&diagnosis, nullptr});
    const DataSample one(1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(buffer->writeDataSample(one));
    registry.addSourceBufferMQTT(buffer, 1);
    registry.setIsSourceConnected(true, 1);

    diagnosis.notifyNewSelfDiagnosisMessage(401, 0, "critical", RuntimeTests::CRITICAL, false,
                                            5000);
    diagnosis.notifyNewSelfDiagnosisMessage(402, 0, "critical too", RuntimeTests::CRITICAL, false,
                                            5000);
    diagnosis.notifyNewSelfDiagnosisMessage(603, 1, "warning", RuntimeTests::WARNING, false, 5000);
    diagnosis.notifyNewSelfDiagnosisMessage(700, 0, "note", RuntimeTests::WARNING, true, 5000);

    const ParsedExposition metrics = renderAndParse();

    struct Expected {
        const char* name;
        int source;
        double value;
    };
    const std::vector<Expected> expected{
        {"vantrel_source_samples_read_total", 0, 120},
        {"vantrel_ring_buffer_samples_stored_total", 0, 117},
        {"vantrel_ring_buffer_samples_dropped_total", 0, 3},
        {"vantrel_mqtt_samples_published_total", 0, 110},
        {"vantrel_store_samples", 0, 5},
        {"vantrel_sink_samples_dropped_total", 0, 2},
        {"vantrel_source_connected", 0, 0},
        // No buffer parked yet: empty, with the size the next one gets.
        {"vantrel_ring_buffer_samples", 0, 0},
        {"vantrel_ring_buffer_capacity_samples", 0, 49999},
        {"vantrel_ring_buffer_fill_ratio", 0, 0},
        {"vantrel_source_samples_read_total", 1, 0},
        {"vantrel_source_placeholder_samples_total", 0, 0},
        {"vantrel_source_placeholder_samples_total", 1, 30},
        {"vantrel_ring_buffer_samples", 1, 3},
        {"vantrel_ring_buffer_capacity_samples", 1, 4},
        {"vantrel_ring_buffer_fill_ratio", 1, 0.75},
        {"vantrel_source_connected", 1, 1},
        {"vantrel_opcua_read_requests_total", 1, 40},
        {"vantrel_opcua_read_errors_total", 1, 4},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(metrics.value(e.name, source(e.source)), e.value)
            << e.name << " of source " << e.source << "\n"
            << text;
    }
    // The OPC UA families carry only the OPC UA source.
    EXPECT_EQ(metrics.samplesOf("vantrel_opcua_read_requests_total").size(), 1u);
    EXPECT_EQ(metrics.samplesOf("vantrel_opcua_read_errors_total").size(), 1u);

    for (const auto& [severity, count] :
         {std::pair{"critical", 2}, std::pair{"warning", 1}, std::pair{"information", 1}}) {
        EXPECT_EQ(metrics.value("vantrel_self_diagnosis_active_messages", {{"severity", severity}}),
                  count)
            << severity;
    }
    EXPECT_EQ(metrics.value("process_start_time_seconds"), 1765000000.25);
    EXPECT_EQ(metrics.value("process_resident_memory_bytes"), 12345678);
    EXPECT_EQ(metrics.value("process_cpu_seconds_total"), 3.5);

    // Every family has its help and type; counters are named ..._total.
    for (const auto& sample : metrics.samples) {
        EXPECT_EQ(metrics.help.count(sample.name), 1u) << sample.name;
        ASSERT_EQ(metrics.types.count(sample.name), 1u) << sample.name;
        const std::string& type = metrics.types.at(sample.name);
        const bool total =
            sample.name.size() > 6 && sample.name.compare(sample.name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(type == "counter", total) << sample.name << " is a " << type;
    }
    // The raw text carries the escaped name on one line.
    EXPECT_NE(text.find(R"(source="Lathe \"7\" C:\\data\nline two")"), std::string::npos) << text;
}

// The reader above must refuse what the format does not allow, or it proves nothing.
TEST(PrometheusTextReaderTest, RefusesWhatTheFormatDoesNotAllow) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"unescaped quote", "# TYPE a gauge\na{l=\"x\"y\"} 1\n"},
        {"unknown escape", "# TYPE a gauge\na{l=\"x\\ty\"} 1\n"},
        {"raw line feed ends the value", "# TYPE a gauge\na{l=\"x\ny\"} 1\n"},
        {"TYPE twice", "# TYPE a gauge\n# TYPE a gauge\na 1\n"},
        {"HELP twice", "# HELP a x\n# HELP a y\na 1\n"},
        {"TYPE after samples", "a 1\n# TYPE a gauge\n"},
        {"families interleaved", "# TYPE a gauge\na{x=\"1\"} 1\nb 2\na{x=\"2\"} 3\n"},
        {"series twice", "a{x=\"1\"} 1\na{x=\"1\"} 2\n"},
        {"no value", "a{x=\"1\"}\n"},
        {"bad value", "a 1,5\n"},
        {"bad name", "1a 1\n"},
        {"unknown type", "# TYPE a number\na 1\n"},
        {"no final line feed", "a 1"},
    };
    for (const auto& [why, text] : cases) {
        std::vector<std::string> problems;
        parseExposition(text, problems);
        EXPECT_FALSE(problems.empty()) << why;
    }
    std::vector<std::string> problems;
    const auto parsed = parseExposition(
        "# a comment\n# HELP a x\\ny\n# TYPE a gauge\na{l=\"q\\\"\\\\\\n\",} 2 1700\n"
        "\nb +Inf\n",
        problems);
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
    EXPECT_EQ(parsed.value("a", {{"l", "q\"\\\n"}}), 2);
    EXPECT_EQ(parsed.help.at("a"), "x\ny");
}

TEST(ProcessStatsTest, TheFiguresOfThisProcessAreSensible) {
    const auto stats = ProcessStats::readSelf();
    ASSERT_TRUE(stats.has_value());
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(stats->startTimeSeconds, now + 1);
    EXPECT_GT(stats->startTimeSeconds, now - 24 * 3600);  // this test process started today
    EXPECT_GT(stats->residentBytes, 1u << 20);
    EXPECT_GE(stats->cpuSeconds, 0);
}

// A running pipeline of an OPC UA source whose server does not answer is not connected.
TEST_F(MetricsRendererTest, ConnectedNeedsTheRunningPipelineAndTheSourcesServer) {
    struct Case {
        bool pipeline;
        bool serverDown;
        double connected;
    };
    for (const Case& c :
         {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0}, Case{false, true, 0}}) {
        registry.setIsSourceConnected(c.pipeline, 1);
        registry.counters(1).peerDisconnected = c.serverDown;
        const ParsedExposition metrics = renderAndParse();
        EXPECT_EQ(metrics.value("vantrel_source_connected", source(1)), c.connected)
            << "pipeline " << c.pipeline << ", server down " << c.serverDown;
    }
}
