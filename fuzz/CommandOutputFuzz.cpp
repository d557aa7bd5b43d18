// Feeds arbitrary bytes to the command provider's line document. Whatever a command prints, the
// document must read back as JSON with members line1, line2, ... in order, each a non-empty line
// without white space at its ends; for printable ASCII the members are exactly the trimmed
// non-blank lines.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "checks/CommandSource.h"

namespace {

constexpr const char* WHITE_SPACE = " \t\r\n\v\f";

bool printableAscii(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x7F || (byte < 0x20 && c != '\n' && c != '\t' && c != '\r')) return false;
    }
    return true;
}

std::vector<std::string> trimmedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(WHITE_SPACE);
        if (first == std::string::npos) continue;
        lines.push_back(line.substr(first, line.find_last_not_of(WHITE_SPACE) - first + 1));
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree document;
    std::istringstream in(CommandSource::linesAsJson(output));
    try {
        boost::property_tree::read_json(in, document);
    } catch (const boost::property_tree::json_parser_error&) {
        std::abort();
    }

    std::vector<std::string> lines;
    for (const auto& [key, line] : document) {
        if (key != "line" + std::to_string(lines.size() + 1) || !line.empty()) std::abort();
        const std::string& value = line.data();
        if (value.empty() || value.find('\n') != std::string::npos) std::abort();
        if (std::string(WHITE_SPACE).find(value.front()) != std::string::npos) std::abort();
        if (std::string(WHITE_SPACE).find(value.back()) != std::string::npos) std::abort();
        lines.push_back(value);
    }
    if (printableAscii(output) && lines != trimmedLines(output)) std::abort();
    return 0;
}
