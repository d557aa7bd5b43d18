#include "support/ProcStatus.h"

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

namespace {

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// A "Name:   1234 kB" line of /proc/<pid>/status.
long statusKilobytes(pid_t pid, const std::string& name) {
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::istringstream value(line.substr(name.size() + 1));
            long kilobytes = -1;
            value >> kilobytes;
            return kilobytes;
        }
    }
    return -1;
}

}  // namespace

long residentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmRSS"); }

long peakResidentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmHWM"); }

bool resetPeakResident(pid_t pid) {
    std::ofstream out(procPath(pid, "clear_refs"));
    out << "5";  // 5: reset the peak resident set size
    out.flush();
    return static_cast<bool>(out);
}

size_t openDescriptors(pid_t pid) {
    boost::system::error_code error;
    size_t count = 0;
    for (boost::filesystem::directory_iterator it(procPath(pid, "fd"), error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace testsupport
