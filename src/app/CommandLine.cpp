/*
 * Turns the argument list into a CommandLine action, checks instance names character by character,
 * and builds the help and version texts. parse looks only at argv[1] and at whether more arguments
 * follow. An option is matched first, then the name check runs. Any second argument then turns a
 * good result into a usage error. versionLine reads version.json with jsoncpp and falls back to
 * the compiled-in product version.
 */
#include "app/CommandLine.h"

#include <json/json.h>

#include <fstream>

#include "frame/ProductVersion.h"

namespace {

// A 65-character name is refused by length before any character is looked at.
constexpr size_t MAX_INSTANCE_NAME = 64;

// Anything jsoncpp cannot turn into a string gives "", and callers treat that as an absent member.
std::string member(const Json::Value& root, const char* name) {
    const Json::Value& value = root[name];
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

}  // namespace

bool CommandLine::isValidInstanceName(const std::string& name) {
    if (name.empty() || name.size() > MAX_INSTANCE_NAME) {
        return false;
    }
    // Only ASCII letters, digits, '-' and '_' pass, so "a/b" or ".." fail and the name cannot
    // reach outside the directory it is joined into.
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

CommandLine CommandLine::parse(int argc, const char* const* argv) {
    CommandLine result;
    // With no operand the result stays RUN with an empty instance, which is the base instance.
    if (argc < 2 || argv[1] == nullptr) {
        return result;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        result.action = Action::HELP;
    } else if (first == "--version" || first == "-V") {
        result.action = Action::VERSION;
    } else if (!first.empty() && first[0] == '-') {
        result.action = Action::USAGE_ERROR;
        result.error = "unknown option '" + first + "'";
    } else if (!isValidInstanceName(first)) {
        result.action = Action::USAGE_ERROR;
        result.error =
            "invalid instance name '" + first + "': use 1 to 64 letters, digits, '-' or '_'";
    } else {
        result.instance = first;
    }
    // One operand at most: a second word is a mistake, not something to pass over.
    if (result.action != Action::USAGE_ERROR && argc > 2) {
        // This also applies to HELP and VERSION: "prog --version x" becomes a usage error, and a
        // name already accepted is dropped.
        result.action = Action::USAGE_ERROR;
        result.instance.clear();
        // A null argv[2] is shown as an empty quote rather than dereferenced.
        result.error = "unexpected argument '" + std::string(argv[2] != nullptr ? argv[2] : "") +
                       "': give at most one instance name";
    }
    return result;
}

std::string CommandLine::usage(const std::string& program) {
    return "Usage: " + program +
           " [INSTANCE]\n"
           "       " +
           program +
           " --help | --version\n"
           "\n"
           "Reads measurement data from the configured sources and forwards it to an MQTT "
           "broker.\n"
           "\n"
           "INSTANCE  optional name of a further instance (letters, digits, '-', '_'); it runs\n"
           "          as vantrel-INSTANCE with its own settings, helper files and PID file, and\n"
           "          its lines in the service log carry the logger name vantrel-INSTANCE.\n"
           "\n"
           "Layouts:\n"
           "  installed    the binary lies below /var/vesk/apps: files below /var/vesk/\n"
           "  development  anywhere else: files below devFiles/ two levels above the binary's\n"
           "               directory (created on demand)\n"
           "\n"
           "Settings file: <base>/settings/vantrel[-INSTANCE]/Settings/settings.json, made from\n"
           "templates/settings_template.json at the first start.\n"
           "Service log:   <base>/logs/vantrel/ServiceLogs/ServiceLog.txt (all instances)\n"
           "Description:   <base>/settings/vantrel[-INSTANCE]/Settings/description.json\n"
           "PID file:      <base>/logs/vantrel[-INSTANCE]/ServiceLogs/currentPID.pid\n";
}

std::string CommandLine::versionLine(const std::string& versionFile) {
    std::ifstream in(versionFile, std::ios::binary);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    // An unreadable file, a parse error, a root that is not an object or an empty Full_Repo_tag
    // all lead to the compiled-in fallback below.
    if (in && Json::parseFromStream(builder, in, &root, &errors) && root.isObject()) {
        const std::string tag = member(root, "Full_Repo_tag");
        if (!tag.empty()) {
            std::string line = tag;
            const std::string commit = member(root, "Git_Commit_id");
            const std::string built = member(root, "BUILD_DATE");
            if (!commit.empty()) {
                // substr keeps the first 12 characters and keeps a shorter id whole. For example,
                // tag T, a 40-character commit and date D give "T (commit <first 12>) built D".
                line += " (commit " + commit.substr(0, 12) + ")";
            }
            if (!built.empty()) {
                line += " built " + built;
            }
            return line;
        }
    }
    return "vantrel-" + productVersion();
}
