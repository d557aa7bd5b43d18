#include "model/DataSample.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "frame/LoggerUtils.h"
#include "frame/ProcessExit.h"

namespace {

// What getDoubleValue() reports for a text that does not begin with a number.
constexpr double NOT_A_NUMBER_READING = 1e-20;

std::size_t slot(int index) { return static_cast<std::size_t>(index); }

// Splits at every ';'; adjacent separators give empty fields, a trailing one an empty last field.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(';', start);
        if (end == std::string::npos) {
            fields.emplace_back(line, start);
            return fields;
        }
        fields.emplace_back(line, start, end - start);
        start = end + 1;
    }
}

}  // namespace

const DataSample DataSample::EMPTY_SAMPLE(DataSample::MAX_NUMBER_OF_TERMINALS);

DataSample::DataSample() = default;

DataSample::DataSample(int channelsNumber)
    : NUMBER_OF_TERMINALS(std::max(channelsNumber, 0)),
      m_sensor_Double_DataVec(slot(NUMBER_OF_TERMINALS), 0.0),
      m_sensor_Type_DataVec(slot(NUMBER_OF_TERMINALS), TYPE_NUMBER) {}

void DataSample::setNumberOfTerminals(int n) {
    NUMBER_OF_TERMINALS = std::clamp(n, 0, static_cast<int>(m_sensor_Double_DataVec.size()));
}

void DataSample::setValue(int idx, double d) {
    const std::size_t i = slot(idx);
    m_sensor_Double_DataVec[i] = d;
    if (m_sensor_Type_DataVec[i] == TYPE_STRING) m_sensor_String_DataVec[i].clear();
    m_sensor_Type_DataVec[i] = TYPE_NUMBER;
}

void DataSample::setValue(int idx, std::string_view str) {
    const std::size_t i = slot(idx);
    m_sensor_Double_DataVec[i] = 0.0;
    if (m_sensor_String_DataVec.empty())
        m_sensor_String_DataVec.resize(m_sensor_Double_DataVec.size());
    m_sensor_String_DataVec[i].assign(str);
    m_sensor_Type_DataVec[i] = TYPE_STRING;
}

void DataSample::fill(double value) {
    const auto end = m_sensor_Double_DataVec.begin() + NUMBER_OF_TERMINALS;
    std::fill(m_sensor_Double_DataVec.begin(), end, value);
    std::fill(m_sensor_Type_DataVec.begin(), m_sensor_Type_DataVec.begin() + NUMBER_OF_TERMINALS,
              static_cast<uint8_t>(TYPE_NUMBER));
    if (!m_sensor_String_DataVec.empty()) {
        for (int i = 0; i < NUMBER_OF_TERMINALS; ++i) m_sensor_String_DataVec[slot(i)].clear();
    }
}

void DataSample::fill(std::string_view value) {
    for (int i = 0; i < NUMBER_OF_TERMINALS; ++i) setValue(i, value);
}

double DataSample::getDoubleValue(int i) const {
    checkIndex(i);
    if (m_sensor_Type_DataVec[slot(i)] == TYPE_NUMBER) return m_sensor_Double_DataVec[slot(i)];

    // strtod skips leading blanks and takes the longest numeric prefix. A text beyond the
    // range of a double keeps strtod's result (±HUGE_VAL, or the nearest tiny value or 0 on
    // underflow): a strange reading from a source must not end the service.
    const char* text = m_sensor_String_DataVec[slot(i)].c_str();
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end == text ? NOT_A_NUMBER_READING : value;
}

std::string DataSample::getStringValue(int i) const {
    checkIndex(i);
    if (m_sensor_Type_DataVec[slot(i)] == TYPE_STRING) return m_sensor_String_DataVec[slot(i)];
    return fmt::format("{:.6f}", m_sensor_Double_DataVec[slot(i)]);
}

void DataSample::writeStringValueinStream(int i, std::ostream& out) const {
    checkIndex(i);
    if (m_sensor_Type_DataVec[slot(i)] == TYPE_STRING) {
        out << m_sensor_String_DataVec[slot(i)];
    } else {
        out << m_sensor_Double_DataVec[slot(i)];
    }
}

int DataSample::getSensorTypeData(int idx) const {
    checkIndex(idx);
    return m_sensor_Type_DataVec[slot(idx)];
}

double& DataSample::operator[](int index) {
    if (index < 0 || index >= NUMBER_OF_TERMINALS) {
        serviceLogger()->error("Array index {} out of bound in DataSample[], exiting", index);
        exitOnFatalError();
    }
    return m_sensor_Double_DataVec[slot(index)];
}

void DataSample::exitOnBadIndex(int index) {
    std::cout << "Array index " << index << " out of bound in DataSample[], exiting";
    exitOnFatalError();
}

std::string DataSample::getUnixTimeStampAsString() const {
    // The last six digits of the microsecond count are the fraction of the second.
    const std::string micros = std::to_string(m_measuringTimeUTC);
    if (micros.size() < 6) {
        throw std::out_of_range("DataSample::getUnixTimeStampAsString() : time " + micros +
                                " has fewer than six digits");
    }
    const auto seconds = static_cast<std::time_t>((m_measuringTimeUTC / 1000) / 1000);
    std::tm utc{};
    if (::gmtime_r(&seconds, &utc) == nullptr) {
        throw std::out_of_range("DataSample::getUnixTimeStampAsString() : time " + micros +
                                " is not a calendar time");
    }
    char calendar[64];
    const std::size_t length = std::strftime(calendar, sizeof calendar, "%FT%T.", &utc);
    return std::string(calendar, length) + micros.substr(micros.size() - 6) + "Z[Etc/UTC]";
}

bool DataSample::zeroSample() const {
    for (std::size_t i = 0; i < slot(NUMBER_OF_TERMINALS); ++i) {
        const bool zero = m_sensor_Type_DataVec[i] == TYPE_STRING
                              ? m_sensor_String_DataVec[i].empty()
                              : m_sensor_Double_DataVec[i] == 0.0;
        if (!zero) return false;
    }
    return true;
}

bool DataSample::isEndFile() const { return m_timeStamp == 0.0 && zeroSample(); }

void DataSample::print() const {
    // "{:g}" is the default stream formatting, whatever state std::cout was left in.
    std::string line;
    for (std::size_t i = 0; i < slot(NUMBER_OF_TERMINALS); ++i) {
        if (m_sensor_Type_DataVec[i] == TYPE_STRING) {
            line += m_sensor_String_DataVec[i];
        } else {
            fmt::format_to(std::back_inserter(line), "{:g}", m_sensor_Double_DataVec[i]);
        }
        line += ' ';
    }
    line += '\n';
    std::cout << line;
}

std::string DataSample::toJson() const {
    namespace pt = boost::property_tree;
    pt::ptree root;
    root.put("timeUTC", std::to_string(m_measuringTimeUTC));
    pt::ptree channels;
    for (int i = 0; i < NUMBER_OF_TERMINALS; ++i) {
        pt::ptree channel;
        channel.put("terminal" + std::to_string(i), getStringValue(i));
        channels.push_back(std::make_pair(std::string(), channel));
    }
    // Without channels the writer renders the empty tree as "".
    root.add_child("sensedData", channels);
    std::ostringstream out;
    pt::write_json(out, root, true);
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const DataSample& sample) {
    fmt::memory_buffer line;
    auto sink = std::back_inserter(line);
    fmt::format_to(sink, "{};{:.4f};", sample.m_measuringTimeUTC, sample.m_timeStamp);
    for (std::size_t i = 0; i < slot(sample.NUMBER_OF_TERMINALS); ++i) {
        if (sample.m_sensor_Type_DataVec[i] == DataSample::TYPE_STRING) {
            const std::string& text = sample.m_sensor_String_DataVec[i];
            line.append(text.data(), text.data() + text.size());
            line.push_back(';');
        } else {
            fmt::format_to(sink, "{:.4e};", sample.m_sensor_Double_DataVec[i]);
        }
    }
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Callers rely on the stream staying in the notation of the channel values.
    out.setf(std::ios::scientific, std::ios::floatfield);
    out.precision(4);
    return out;
}

namespace {

// Parses a whole field as a double. Subnormal numbers (1e-310) are numbers like any other;
// only a value beyond the range of a double is an error (std::out_of_range).
std::optional<double> parseDouble(const std::string& field) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin) {
        return std::nullopt;
    }
    if (errno == ERANGE && std::isinf(value)) {
        throw std::out_of_range("value out of range: " + field);
    }
    return value;
}

}  // namespace

std::istream& operator>>(std::istream& in, DataSample& sample) {
    // No line left: the stream reports it, the sample stays as it was.
    std::string line;
    if (!std::getline(in, line)) return in;
    sample.csvLine.swap(line);

    const std::vector<std::string> fields = splitFields(sample.csvLine);
    sample.m_measuringTimeUTC = static_cast<int64_t>(std::stoll(fields.at(0), nullptr, 10));
    const std::optional<double> timeStamp = parseDouble(fields.at(1));
    if (!timeStamp) {
        throw std::invalid_argument("time stamp is not a number: " + fields.at(1));
    }
    sample.m_timeStamp = *timeStamp;
    for (int i = 0; i < sample.NUMBER_OF_TERMINALS; ++i) {
        const std::string& field = fields.at(slot(i) + 2);
        if (const std::optional<double> value = parseDouble(field)) {
            sample.setValue(i, *value);
        } else {
            sample.setValue(i, field);
        }
    }
    return in;
}
