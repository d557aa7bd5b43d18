#include "acquisition/ImportLine.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "frame/Utf8Text.h"
#include "model/DataSample.h"
#include "model/GenericDataDescription.h"

namespace importline {
namespace {

// Splits a data line at ';'. A trailing ';' adds no field; an empty line gives none.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ';')) {
        fields.push_back(field);
    }
    return fields;
}

bool isBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

std::string withDecimalPoint(std::string text) {
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

// The offset in seconds and the absolute time; throws when the offset does not convert or
// does not fit the 64-bit timestamp.
void readTime(const std::string& timeInSeconds, int64_t processStart, double& seconds,
              int64_t& absolute) {
    seconds = std::stod(timeInSeconds);
    const double micros = std::trunc(seconds * 1e6);
    // Beyond this the offset no longer fits the 64-bit timestamp (NaN fails the test too).
    constexpr double LIMIT = 9.2e18;
    if (!(std::fabs(micros) < LIMIT) ||
        __builtin_add_overflow(processStart, static_cast<int64_t>(micros), &absolute)) {
        throw std::out_of_range("time offset " + timeInSeconds + " s is out of range");
    }
}

GenericDataDescription& existing(GenericDataDescription* description) {
    if (description == nullptr) {
        throw std::runtime_error("the source has no description");
    }
    return *description;
}

void checkChannel(int channel, const DataSample& sample) {
    if (channel >= sample.size()) {
        throw std::out_of_range("channel " + std::to_string(channel) + " is beyond the sample's " +
                                std::to_string(sample.size()) + " channels");
    }
}

}  // namespace

void makeText(std::string& line) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    utf8text::makeUtf8(line);
}

Conversion convertLine(const std::string& line, int64_t processStart,
                       GenericDataDescription* description, DataSample& sample) {
    if (isBlank(line)) {
        return {Outcome::BLANK, {}};
    }
    const std::vector<std::string> fields = splitFields(line);
    double seconds = 0.0;
    int64_t absolute = 0;
    try {
        readTime(withDecimalPoint(fields[0]), processStart, seconds, absolute);
    } catch (const std::exception& e) {
        return {Outcome::TIME_INVALID, e.what()};
    }
    try {
        // The relative time counts whole seconds.
        sample.timeStamp(std::trunc(seconds));
        sample.setUnixTimeStamp(absolute);
        for (size_t j = 1; j < fields.size(); ++j) {
            const int channel = static_cast<int>(j) - 1;
            const std::string type = boost::algorithm::to_lower_copy(
                existing(description).getChannelAt(channel).getChannelType());
            checkChannel(channel, sample);
            if (type == "int") {
                sample.setValue(channel, static_cast<double>(
                                             std::stoll(withDecimalPoint(fields[j]), nullptr, 10)));
            } else if (type == "double" || type == "float") {
                sample.setValue(channel, std::stod(withDecimalPoint(fields[j])));
            } else {
                sample.setValue(channel, fields[j]);
            }
        }
    } catch (const std::exception& e) {
        sample.fill(CONVERSION_FAILED_VALUE);
        return {Outcome::VALUES_INVALID, e.what()};
    }
    return {Outcome::CONVERTED, {}};
}

std::string markEndOfFile(GenericDataDescription* description, DataSample& sample) {
    try {
        const int channels = existing(description).getNumberOfChannels();
        for (int i = 0; i < channels; ++i) {
            const std::string type = description->getChannelAt(i).getChannelType();
            checkChannel(i, sample);
            if (type == "int") {
                sample.setValue(i, EOF_INT_VALUE);
            } else if (type == "double" || type == "float") {
                sample.setValue(i, EOF_FLOAT_VALUE);
            } else {
                sample.setValue(i, EOF_TEXT_VALUE);
            }
        }
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace importline
