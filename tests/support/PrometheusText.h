#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One sample line of a Prometheus text exposition, label values unescaped.
struct MetricSample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct ParsedExposition {
    std::vector<MetricSample> samples;
    std::map<std::string, std::string> types;  // family name -> counter, gauge, ...
    std::map<std::string, std::string> help;   // family name -> unescaped text

    // The value of the sample with exactly these labels, if there is one.
    std::optional<double> value(const std::string& name,
                                const std::map<std::string, std::string>& labels = {}) const;
    // The samples of one metric name.
    std::vector<MetricSample> samplesOf(const std::string& name) const;
};

// A strict reader of the text format 0.0.4: every line must be a comment, a HELP or TYPE line
// or a sample; HELP and TYPE at most once per family, TYPE before the family's samples; the
// samples of a family together; no series twice; label values only with the escapes \\, \"
// and \n. Each violation is added to `problems` with its line number.
ParsedExposition parseExposition(const std::string& text, std::vector<std::string>& problems);

}  // namespace testsupport
