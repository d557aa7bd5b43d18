#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/ProcessStats.h"
#include "model/Services.h"

class RuntimeTests;
class VantrelMetaInformation;

// What the metrics are read from; tests give their own.
struct MetricsEnvironment {
    Services services;                                          // the shutdown engine is not used
    std::function<std::optional<ProcessStats>()> processStats;  // null: ProcessStats::readSelf
};

// Renders the service's metrics in the Prometheus text exposition format 0.0.4: per source
// (labels source and index) the samples read, the placeholder samples of a source whose server
// is not connected, the samples stored in and dropped by the ring buffer, the ring buffer's
// fill, the samples published, held in the store and dropped by the sink, the connected flag
// (pipeline running and, for OPC UA sources, server connected) and, for OPC UA sources, the Read
// requests and their errors; the active
// self-diagnosis messages per severity; and the process's start time, resident memory and CPU
// time. Counters count from the process start and never go back, pipeline rebuilds included.
class MetricsRenderer {
  public:
    static constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

    explicit MetricsRenderer(MetricsEnvironment environment = {});

    std::string render() const;

    // A label value with backslash, double quote and line feed escaped.
    static std::string escapeLabelValue(std::string_view value);
    // A HELP text with backslash and line feed escaped.
    static std::string escapeHelp(std::string_view text);

  private:
    VantrelMetaInformation* m_registry;
    RuntimeTests* m_diagnosis;
    std::function<std::optional<ProcessStats>()> m_processStats;
};
