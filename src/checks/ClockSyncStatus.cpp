/*
 * Builds the clock check's JSON status document and reads a finding back from it. document() keeps
 * timedatectl's output lines when the command finished with status 0. Otherwise it asks readKernel
 * for the kernel's state, stores that, and appends lines saying why the command did not serve.
 * read() parses the text and follows the READ_FROM member to either walk the timedatectl lines or
 * interpret the kernel members, so both methods must use the member names the header declares.
 */
#include "checks/ClockSyncStatus.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <system_error>

#include "checks/CommandSource.h"

namespace {

using boost::property_tree::ptree;

// Only a run that ended on its own with exit status 0 counts; a timeout, the output limit, a
// shutdown or a non-zero status sends document() to the kernel instead.
bool served(const CommandRunner::Result& result) {
    return result.outcome == CommandRunner::Outcome::FINISHED && result.exitStatus == 0;
}

// Why the command's output does not tell the clock's state, as the lines of the document.
std::string whyNotServed(const CommandRunner::Result& result,
                         const std::vector<std::string>& command) {
    std::string text = CommandSource::reportedOutput(result, command);
    // reportedOutput adds no closing line for a FINISHED run, so a non-zero status would go
    // unexplained; status 1 gives the output followed by "Command timedatectl ended with status
    // 1." when timedatectl is the first word.
    if (result.outcome == CommandRunner::Outcome::FINISHED) {
        text += "\nCommand " + (command.empty() ? std::string() : command.front()) +
                " ended with status " + std::to_string(result.exitStatus) + ".";
    }
    return text;
}

// The first of the lines 5 and 6 of timedatectl that does not report a synchronised clock and
// an active NTP service, walking the lines in order; nothing when there is none (also when the
// lines are missing).
std::optional<std::string> timedatectlFinding(const ptree& document) {
    // The lines are trimmed and numbered over non-blank lines only, so "line5" is the fifth
    // non-blank line and an exact comparison works; the READ_FROM member is walked too but matches
    // neither key.
    for (const auto& [key, line] : document) {
        const std::string& value = line.data();
        if ((key == "line5" && value != ClockSyncStatus::CLOCK_SYNCHRONIZED_LINE) ||
            (key == "line6" && value != ClockSyncStatus::NTP_ACTIVE_LINE)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string ClockSyncStatus::document(const CommandRunner::Result& result,
                                      const std::vector<std::string>& command,
                                      const std::function<KernelClockState()>& readKernel) {
    ptree document;
    if (served(result)) {
        document.put(READ_FROM, FROM_TIMEDATECTL);
        CommandSource::appendLines(result.output, document);
    } else {
        document.put(READ_FROM, FROM_KERNEL);
        // The kernel is read only on this branch.
        const KernelClockState kernel = readKernel();
        if (kernel.readable) {
            document.put(KERNEL_SYNCHRONIZED, kernel.synchronised ? "yes" : "no");
            document.put(KERNEL_ESTIMATED_ERROR, kernel.estimatedErrorMicros);
            document.put(KERNEL_MAXIMUM_ERROR, kernel.maximumErrorMicros);
        } else {
            document.put(KERNEL_SYNCHRONIZED, "unknown");
            // The error number becomes its message text in the generic category.
            document.put(KERNEL_ERROR, std::generic_category().message(kernel.errorNumber));
        }
        // The explaining lines follow the kernel members, numbered from line1.
        CommandSource::appendLines(whyNotServed(result, command), document);
    }
    std::ostringstream json;
    boost::property_tree::write_json(json, document, true);
    return json.str();
}

ClockSyncStatus::Reading ClockSyncStatus::read(const std::string& documentText) {
    ptree document;
    std::istringstream in(documentText);
    // read_json throws on text that is not JSON.
    boost::property_tree::read_json(in, document);
    Reading reading;
    // A document whose READ_FROM is anything but "kernel", including one without the member, is
    // read as timedatectl output.
    if (document.get<std::string>(READ_FROM, "") != FROM_KERNEL) {
        reading.finding = timedatectlFinding(document);
        return reading;
    }
    const std::string synchronised = document.get<std::string>(KERNEL_SYNCHRONIZED, "");
    // "yes" sets neither field; "no" gives a finding such as "Kernel clock synchronized: no
    // (estimated error 1200 us, maximum error 35000 us)".
    if (synchronised == "no") {
        reading.finding = std::string(KERNEL_SYNCHRONIZED) + ": no (estimated error " +
                          document.get<std::string>(KERNEL_ESTIMATED_ERROR, "") +
                          " us, maximum error " +
                          document.get<std::string>(KERNEL_MAXIMUM_ERROR, "") + " us)";
    } else if (synchronised != "yes") {
        // Any other value, such as "unknown" or a missing member, makes the reading unreadable
        // with the stored reason, or "no kernel reading" when that member is absent.
        reading.unreadable = document.get<std::string>(KERNEL_ERROR, "no kernel reading");
    }
    return reading;
}
