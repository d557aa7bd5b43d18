#pragma once

#include <cstdint>
#include <string>

class DataSample;
class GenericDataDescription;

// The data lines of a recorded measurement file: "<seconds after start>;<channel 0>;...", with
// a point or a comma as decimal separator, turned into samples of the file's description.
// Touches no file: the caller reads the lines and reports what went wrong.
namespace importline {

// What every channel holds after a line whose values could not be converted.
constexpr double CONVERSION_FAILED_VALUE = 1e-22;
// Marker values of the end-of-file sample.
constexpr double EOF_INT_VALUE = -9999;
constexpr double EOF_FLOAT_VALUE = -9999.99;
constexpr const char* EOF_TEXT_VALUE = "-9999";

enum class Outcome {
    BLANK,           // only spaces and tabs: no sample, nothing to report
    TIME_INVALID,    // the first field is no time offset: no sample, the sample is unchanged
    CONVERTED,       // the sample holds the line
    VALUES_INVALID,  // times set, every channel holds CONVERSION_FAILED_VALUE
};

struct Conversion {
    Outcome outcome = Outcome::BLANK;
    std::string error;  // why, for TIME_INVALID and VALUES_INVALID
};

// A line as read from the file made text: carriage returns removed, and read as Windows-1252
// when it is not UTF-8. Header lines go through it as well.
void makeText(std::string& line);

// Converts one line into `sample`. The relative time is the offset in whole seconds, the
// absolute time `processStart` plus the offset in microseconds. Field j + 1 goes to channel j
// by the channel's type in the description, compared without case: "int" takes the leading
// integer, "double" and "float" a number, any other type the text as it stands. A channel
// without a field keeps its value; a field beyond the description or the sample, or a missing
// description, fails the values.
Conversion convertLine(const std::string& line, int64_t processStart,
                       GenericDataDescription* description, DataSample& sample);

// Writes the end-of-file marker into every channel of the description by its type, compared
// exactly here. The error, or empty when every channel was marked.
std::string markEndOfFile(GenericDataDescription* description, DataSample& sample);

}  // namespace importline
