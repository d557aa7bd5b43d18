#include "api/ProcessStats.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Fields of /proc/self/stat counted from 1; the fields after the command name (which is in
// parentheses and may hold blanks) start at 3.
constexpr size_t FIRST_FIELD_AFTER_NAME = 3;
constexpr size_t UTIME_FIELD = 14;
constexpr size_t STIME_FIELD = 15;
constexpr size_t STARTTIME_FIELD = 22;
constexpr size_t RSS_FIELD = 24;

std::optional<uint64_t> bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            uint64_t seconds = 0;
            if (in >> seconds) return seconds;
            return std::nullopt;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> ProcessStats::readSelf() {
    std::ifstream in("/proc/self/stat");
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(nameEnd + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                    std::istream_iterator<std::string>()};
    if (fields.size() <= RSS_FIELD - FIRST_FIELD_AFTER_NAME) return std::nullopt;
    const auto field = [&](size_t number) {
        return std::stoull(fields[number - FIRST_FIELD_AFTER_NAME]);
    };
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const auto boot = bootTimeSeconds();
    if (ticksPerSecond <= 0 || pageSize <= 0 || !boot) return std::nullopt;
    try {
        ProcessStats stats;
        const auto ticks = static_cast<double>(ticksPerSecond);
        stats.cpuSeconds = static_cast<double>(field(UTIME_FIELD) + field(STIME_FIELD)) / ticks;
        stats.startTimeSeconds =
            static_cast<double>(*boot) + static_cast<double>(field(STARTTIME_FIELD)) / ticks;
        stats.residentBytes = field(RSS_FIELD) * static_cast<uint64_t>(pageSize);
        return stats;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
