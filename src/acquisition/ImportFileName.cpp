#include "acquisition/ImportFileName.h"

#include <time.h>

#include <algorithm>
#include <exception>
#include <iostream>

namespace importfilename {

std::vector<std::string> importFileNames(const std::vector<std::string>& names) {
    static const std::string EXTENSION = ".csv";
    std::vector<std::string> csvNames;
    for (const auto& name : names) {
        if (name.size() > 3 && name.size() >= EXTENSION.size() &&
            name.compare(name.size() - EXTENSION.size(), EXTENSION.size(), EXTENSION) == 0) {
            csvNames.push_back(name);
        }
    }
    return csvNames;
}

StartTime startTimeOf(const std::string& name) {
    try {
        const size_t first = name.find('_');
        const size_t second = first == std::string::npos ? first : name.find('_', first + 1);
        if (second == std::string::npos) {
            std::cerr << "Invalid filename format!" << std::endl;
            return {};
        }
        // "2024-03-01 12.00.05.123": the points of the time of day become colons, all but the
        // one that leads the milliseconds.
        std::string stamp = name.substr(first + 1, second - first - 1);
        const size_t keep = stamp.size() > 4 ? stamp.size() - 4 : 0;
        std::replace(stamp.begin(), stamp.begin() + static_cast<std::ptrdiff_t>(keep), '.', ':');

        const size_t lastPoint = stamp.rfind('.');
        const std::string dateTime =
            lastPoint == std::string::npos ? stamp : stamp.substr(0, lastPoint);
        const std::string millis =
            lastPoint == std::string::npos ? stamp : stamp.substr(lastPoint + 1);

        struct tm calendar {};
        const char* end = ::strptime(dateTime.c_str(), "%Y-%m-%d %H:%M:%S", &calendar);
        if (end == nullptr || *end != '\0') {
            std::cerr << "Failed to parse time!" << std::endl;
            return {};
        }
        // The recording's local time: the C library decides whether summer time applied.
        calendar.tm_isdst = -1;
        const time_t seconds = ::mktime(&calendar);
        if (seconds == static_cast<time_t>(-1)) {
            std::cerr << "Failed to convert to epoch!" << std::endl;
            return {};
        }
        // The digits count milliseconds: ".5" is 5 ms.
        const int64_t ms = std::stoi(millis, nullptr, 10);
        return {(static_cast<int64_t>(seconds) * 1000 + ms) * 1000, {}};
    } catch (const std::exception& e) {
        return {0, e.what()};
    }
}

void sortByStartTime(std::vector<ImportFile>& files) { std::sort(files.begin(), files.end()); }

}  // namespace importfilename
