#include "support/PrometheusText.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

namespace testsupport {

namespace {

bool isNameStart(char c, bool colonAllowed) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' ||
           (colonAllowed && c == ':');
}

bool isNameChar(char c, bool colonAllowed) {
    return isNameStart(c, colonAllowed) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Reads a metric name (colons allowed) or label name from pos; empty when there is none.
std::string readName(const std::string& line, size_t& pos, bool colonAllowed) {
    const size_t start = pos;
    if (pos < line.size() && isNameStart(line[pos], colonAllowed)) {
        ++pos;
        while (pos < line.size() && isNameChar(line[pos], colonAllowed)) ++pos;
    }
    return line.substr(start, pos - start);
}

std::optional<double> parseValue(const std::string& text) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "+Inf" || text == "Inf") return std::numeric_limits<double>::infinity();
    if (text == "-Inf") return -std::numeric_limits<double>::infinity();
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    // strtod also takes hexadecimal and "inf"/"nan" spellings the format does not have.
    for (const char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0 &&
            std::string("+-.eE").find(c) == std::string::npos) {
            return std::nullopt;
        }
    }
    return value;
}

bool isTimestamp(const std::string& text) {
    size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

// The family a sample belongs to: its own name, or for histograms and summaries the name
// without the _bucket, _sum or _count suffix.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
            const std::string base = name.substr(0, name.size() - s.size());
            const auto type = types.find(base);
            if (type != types.end() && (type->second == "histogram" || type->second == "summary")) {
                return base;
            }
        }
    }
    return name;
}

}  // namespace

std::optional<double> ParsedExposition::value(
    const std::string& name, const std::map<std::string, std::string>& labels) const {
    for (const MetricSample& sample : samples) {
        if (sample.name == name && sample.labels == labels) return sample.value;
    }
    return std::nullopt;
}

std::vector<MetricSample> ParsedExposition::samplesOf(const std::string& name) const {
    std::vector<MetricSample> found;
    for (const MetricSample& sample : samples) {
        if (sample.name == name) found.push_back(sample);
    }
    return found;
}

ParsedExposition parseExposition(const std::string& text, std::vector<std::string>& problems) {
    ParsedExposition parsed;
    if (!text.empty() && text.back() != '\n') problems.push_back("the last line has no line feed");
    std::set<std::string> finishedFamilies;
    std::string currentFamily;
    std::set<std::string> series;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    const auto problem = [&](const std::string& why) {
        problems.push_back("line " + std::to_string(number) + " (" + line + "): " + why);
    };
    const auto enterFamily = [&](const std::string& family) {
        if (family == currentFamily) return true;
        if (finishedFamilies.count(family) != 0) return false;
        if (!currentFamily.empty()) finishedFamilies.insert(currentFamily);
        currentFamily = family;
        return true;
    };
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty()) continue;
        if (line[0] == '#') {
            std::istringstream words(line.substr(1));
            std::string keyword;
            std::string name;
            words >> keyword >> name;
            if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
            size_t pos = 0;
            if (name.empty() || readName(name, pos, true) != name) {
                problem("no valid metric name");
                continue;
            }
            std::string rest;
            std::getline(words, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            if (keyword == "TYPE") {
                static const std::set<std::string> TYPES{"counter", "gauge", "histogram", "summary",
                                                         "untyped"};
                if (TYPES.count(rest) == 0) problem("unknown type '" + rest + "'");
                if (parsed.types.count(name) != 0) problem("a second TYPE for " + name);
                bool sampled = false;
                for (const auto& s : parsed.samples) sampled = sampled || s.name == name;
                if (sampled) problem("TYPE after samples of " + name);
                parsed.types[name] = rest;
            } else {
                if (parsed.help.count(name) != 0) problem("a second HELP for " + name);
                std::string help;
                for (size_t i = 0; i < rest.size(); ++i) {
                    if (rest[i] != '\\') {
                        help += rest[i];
                    } else if (i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == 'n')) {
                        help += rest[i + 1] == 'n' ? '\n' : '\\';
                        ++i;
                    } else {
                        problem("a backslash in HELP that escapes nothing allowed");
                    }
                }
                parsed.help[name] = help;
            }
            if (!enterFamily(name)) problem("family " + name + " continued after another");
            continue;
        }

        MetricSample sample;
        size_t pos = 0;
        sample.name = readName(line, pos, true);
        if (sample.name.empty()) {
            problem("no metric name");
            continue;
        }
        bool good = true;
        if (pos < line.size() && line[pos] == '{') {
            ++pos;
            while (good && pos < line.size() && line[pos] != '}') {
                const std::string label = readName(line, pos, false);
                if (label.empty() || pos + 1 >= line.size() || line[pos] != '=' ||
                    line[pos + 1] != '"') {
                    problem("a label without name=\"value\"");
                    good = false;
                    break;
                }
                pos += 2;
                std::string value;
                bool closed = false;
                while (pos < line.size()) {
                    const char c = line[pos++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c != '\\') {
                        value += c;
                        continue;
                    }
                    const char next = pos < line.size() ? line[pos++] : '\0';
                    if (next == '\\' || next == '"') {
                        value += next;
                    } else if (next == 'n') {
                        value += '\n';
                    } else {
                        problem("an escape other than \\\\, \\\" or \\n in a label value");
                        good = false;
                    }
                }
                if (!closed) {
                    problem("a label value without its closing quote");
                    good = false;
                    break;
                }
                if (!sample.labels.emplace(label, value).second) {
                    problem("label " + label + " twice");
                    good = false;
                }
                if (pos < line.size() && line[pos] == ',') ++pos;
            }
            if (good && (pos >= line.size() || line[pos] != '}')) {
                problem("labels without their closing brace");
                good = false;
            }
            ++pos;
        }
        if (!good) continue;
        if (pos >= line.size() || line[pos] != ' ') {
            problem("no blank between the name and the value");
            continue;
        }
        std::istringstream tail(line.substr(pos));
        std::string valueText;
        std::string timestamp;
        std::string extra;
        tail >> valueText >> timestamp >> extra;
        const auto value = parseValue(valueText);
        if (!value) {
            problem("'" + valueText + "' is no value");
            continue;
        }
        if ((!timestamp.empty() && !isTimestamp(timestamp)) || !extra.empty()) {
            problem("something other than a timestamp after the value");
            continue;
        }
        sample.value = *value;
        const std::string family = familyOf(sample.name, parsed.types);
        if (!enterFamily(family)) problem("family " + family + " continued after another");
        std::ostringstream key;
        key << sample.name;
        for (const auto& [k, v] : sample.labels) key << '\x1f' << k << '=' << v;
        if (!series.insert(key.str()).second) problem("the same series twice");
        parsed.samples.push_back(std::move(sample));
    }
    return parsed;
}

}  // namespace testsupport
