#include "api/MetricsRenderer.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "diagnosis/RuntimeTests.h"
#include "frame/SecretMask.h"
#include "model/SourceCounters.h"
#include "model/VantrelMetaInformation.h"

namespace {

constexpr const char* COUNTER = "counter";
constexpr const char* GAUGE = "gauge";

// One source as the metrics see it, gathered once per rendering.
struct SourceView {
    std::string labels;  // source="...",index="..."
    bool opc = false;
    const SourceCounters* counters = nullptr;
    VantrelMetaInformation::BufferLevel buffer;
    bool connected = false;
};

// Builds the text family by family: HELP and TYPE once, then every sample of the family.
class Exposition {
  public:
    void family(const char* name, const char* type, const char* help) {
        m_text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name,
                              MetricsRenderer::escapeHelp(help), name, type);
    }
    void sample(const char* name, const std::string& labels, uint64_t value) {
        m_text += fmt::format("{}{} {}\n", name, braced(labels), value);
    }
    void sample(const char* name, const std::string& labels, double value) {
        m_text += fmt::format("{}{} {}\n", name, braced(labels), value);
    }
    std::string text() && { return std::move(m_text); }

  private:
    static std::string braced(const std::string& labels) {
        return labels.empty() ? "" : "{" + labels + "}";
    }
    std::string m_text;
};

uint64_t load(const std::atomic<uint64_t>& counter) { return SourceCounters::load(counter); }

}  // namespace

MetricsRenderer::MetricsRenderer(MetricsEnvironment environment)
    : m_registry(environment.services.registryOrProcess()),
      m_diagnosis(environment.services.diagnosisOrProcess()),
      m_processStats(environment.processStats ? std::move(environment.processStats)
                                              : ProcessStats::readSelf) {}

std::string MetricsRenderer::escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string MetricsRenderer::escapeHelp(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string MetricsRenderer::render() const {
    std::vector<SourceView> sources;
    const int count = m_registry->getSourceCount();
    // An empty slot (between rebuilds) reports an empty buffer of the size the next one gets.
    const uint32_t nextCapacity = m_registry->getRingBufferSize() - 1;
    for (int index = 0; index < count; ++index) {
        SourceView view;
        // A name is shown as the settings route shows it: an address in it without password.
        view.labels = fmt::format(
            "source=\"{}\",index=\"{}\"",
            escapeLabelValue(secretmask::maskAddressPassword(m_registry->getSource(index))), index);
        view.opc = m_registry->getSourceType(index) == "OPC";
        view.counters = &m_registry->counters(index);
        view.buffer = m_registry->bufferMQTTLevel(index);
        if (!view.buffer.present) view.buffer.capacity = nextCapacity;
        // Connected: the pipeline runs and, for a source with a server, the server answers.
        view.connected = m_registry->getIsSourceConnected(index) &&
                         !view.counters->peerDisconnected.load(std::memory_order_relaxed);
        sources.push_back(std::move(view));
    }

    Exposition out;
    const auto perSource = [&](const char* name, const char* type, const char* help,
                               const std::function<uint64_t(const SourceView&)>& value,
                               bool opcOnly = false) {
        out.family(name, type, help);
        for (const SourceView& source : sources) {
            if (!opcOnly || source.opc) out.sample(name, source.labels, value(source));
        }
    };
    perSource("vantrel_source_samples_read_total", COUNTER,
              "Samples read from the source (reads that brought new data).",
              [](const SourceView& s) { return load(s.counters->samplesRead); });
    perSource("vantrel_source_placeholder_samples_total", COUNTER,
              "Samples of placeholders (1e-22 in every channel) stored while the source's server "
              "was not connected; not counted as read.",
              [](const SourceView& s) { return load(s.counters->samplesPlaceholder); });
    perSource("vantrel_ring_buffer_samples_stored_total", COUNTER,
              "Samples written into the source's ring buffer.",
              [](const SourceView& s) { return load(s.counters->samplesStored); });
    perSource("vantrel_ring_buffer_samples_dropped_total", COUNTER,
              "Samples dropped because the source's ring buffer was full.",
              [](const SourceView& s) { return load(s.counters->samplesDroppedFull); });
    perSource("vantrel_ring_buffer_samples", GAUGE, "Samples held in the ring buffer now.",
              [](const SourceView& s) { return uint64_t{s.buffer.held}; });
    perSource("vantrel_ring_buffer_capacity_samples", GAUGE,
              "The most samples the ring buffer can hold.",
              [](const SourceView& s) { return uint64_t{s.buffer.capacity}; });
    out.family("vantrel_ring_buffer_fill_ratio", GAUGE,
               "Fill of the ring buffer, from 0 (empty) to 1 (full).");
    for (const SourceView& source : sources) {
        const double fill = source.buffer.capacity == 0
                                ? 0.0
                                : static_cast<double>(source.buffer.held) /
                                      static_cast<double>(source.buffer.capacity);
        out.sample("vantrel_ring_buffer_fill_ratio", source.labels, fill);
    }
    perSource("vantrel_mqtt_samples_published_total", COUNTER,
              "Samples published to the MQTT broker and acknowledged by it.",
              [](const SourceView& s) { return load(s.counters->samplesPublished); });
    perSource("vantrel_store_samples", GAUGE,
              "Samples held in the store of packets waiting for the broker.",
              [](const SourceView& s) { return load(s.counters->samplesInStore); });
    perSource("vantrel_sink_samples_dropped_total", COUNTER,
              "Samples the MQTT sink dropped (store full, unreadable records, not sent at a stop).",
              [](const SourceView& s) { return load(s.counters->samplesDroppedBySink); });
    perSource("vantrel_source_connected", GAUGE,
              "1 while the source's pipeline runs and, for an OPC UA source, its server is "
              "connected; 0 otherwise.",
              [](const SourceView& s) { return uint64_t{s.connected ? 1u : 0u}; });
    perSource(
        "vantrel_opcua_read_requests_total", COUNTER, "Read requests sent to the OPC UA server.",
        [](const SourceView& s) { return load(s.counters->opcReadRequests); }, true);
    perSource(
        "vantrel_opcua_read_errors_total", COUNTER,
        "Read requests to the OPC UA server that failed (no answer, error or lost connection).",
        [](const SourceView& s) { return load(s.counters->opcReadErrors); }, true);

    const RuntimeTests::ActiveCounts active = m_diagnosis->activeMessageCounts();
    out.family("vantrel_self_diagnosis_active_messages", GAUGE,
               "Self-diagnosis messages active now, by severity.");
    for (const auto& [severity, number] :
         {std::pair{"critical", active.critical}, std::pair{"warning", active.warning},
          std::pair{"information", active.information}}) {
        out.sample("vantrel_self_diagnosis_active_messages",
                   fmt::format("severity=\"{}\"", severity), static_cast<uint64_t>(number));
    }

    if (const std::optional<ProcessStats> process = m_processStats()) {
        out.family("process_start_time_seconds", GAUGE,
                   "Start time of the process since the Unix epoch in seconds.");
        out.sample("process_start_time_seconds", "", process->startTimeSeconds);
        out.family("process_resident_memory_bytes", GAUGE, "Resident memory size in bytes.");
        out.sample("process_resident_memory_bytes", "", process->residentBytes);
        out.family("process_cpu_seconds_total", COUNTER,
                   "Total user and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", "", process->cpuSeconds);
    }
    return std::move(out).text();
}
