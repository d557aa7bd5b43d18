#pragma once

#include <string>

// What the command line asks the service to do. The only operand is the optional instance
// name; it becomes part of directory names, so only letters, digits, "-" and "_" are taken.
// Any further word is a usage error.
struct CommandLine {
    enum class Action { RUN, HELP, VERSION, USAGE_ERROR };

    Action action = Action::RUN;
    std::string instance;  // empty: the base instance
    std::string error;     // with USAGE_ERROR: what was wrong

    static CommandLine parse(int argc, const char* const* argv);
    // What the instance appends to the application name: "" for the base instance, else "-"
    // and the instance name.
    std::string appSuffix() const { return instance.empty() ? std::string() : "-" + instance; }
    static bool isValidInstanceName(const std::string& name);
    static std::string usage(const std::string& program);
    // One line: the version recorded in the build's version.json, or the compiled-in version
    // when that file cannot be read.
    static std::string versionLine(const std::string& versionFile);
};
