#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The names of recorded measurement files. An import file's name ends in ".csv" and carries
// its start time, in local time, between the first two underscores:
// "Press_2024-03-01 12.00.05.123_run.csv" (the digits after the last point count milliseconds).
namespace importfilename {

// The names that end in ".csv" (and are longer than three characters), in the order given.
std::vector<std::string> importFileNames(const std::vector<std::string>& names);

// The start time of a name that carries none that parses.
constexpr int64_t NO_START_TIME = -1;

// The start time a name carries, in microseconds since the epoch.
struct StartTime {
    // NO_START_TIME when the name has none that parses, 0 when reading it failed.
    int64_t micros = NO_START_TIME;
    // Why reading it failed; empty otherwise.
    std::string failure;
};
// Writes a line to standard error when the name has no start time that parses.
StartTime startTimeOf(const std::string& name);

// A file and its start time; files compare by start time, then by name.
struct ImportFile {
    int64_t start = 0;
    std::string name;
    bool operator<(const ImportFile& other) const {
        return start != other.start ? start < other.start : name < other.name;
    }
};
// The replay order: by start time, equal start times by name.
void sortByStartTime(std::vector<ImportFile>& files);

}  // namespace importfilename
