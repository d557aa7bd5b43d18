// Feeds arbitrary bytes to the file import's parsers as the lines of a recording: the bounded
// line reader splits them, each line goes through the line-to-sample conversion against a fixed
// description, and the same bytes are read as a header block whose description is compared
// with the fixed one and marks the end of a file. Every line must be consumed, a conversion
// must end in one of its outcomes with the sample as that outcome promises, and no step may
// touch memory outside the sample.
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/BoundedLineReader.h"
#include "acquisition/ImportLine.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "model/DataSample.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"

namespace {

constexpr int CHANNELS = 3;
constexpr int64_t PROCESS_START = 1709290805123000;
// Short enough that the fuzzer reaches over-long lines.
constexpr size_t MAX_LINE_BYTES = 256;
const char* const HEADER =
    "Date;1;2;3;\n"
    "Axis;-;-;-;\n"
    "Key;Speed;Temp;State;\n"
    "Unit;rpm;degC;-;\n"
    "Name;Spindle speed;Temperature;State;\n"
    "Type;int;double;string;\n"
    "Description;-;-;-;\n"
    "Source;plc;pt100;plc;\n";

std::string makeRoot() {
    std::string pattern = "/tmp/vantrel-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return buffer.data();
}

// One layout, registry and description for the whole run; the layout is removed at exit.
struct Setup {
    Setup() {
        FileAndDirectoryNameFactory::useLayoutRoots(root + "/build/bin", root + "/var/vesk/");
        LoggerUtils::getInstance()->logger()->set_level(spdlog::level::off);
        registry.addSource("Fuzz", "", "FILEIMPORT", 100, "", 0, false);
        description = std::make_unique<GenericDataDescription>(0, &registry);
        std::istringstream header(HEADER);
        header >> *description;
        if (description->getNumberOfChannels() != CHANNELS) std::abort();
    }

    ~Setup() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root, ignored);
    }

    std::string root = makeRoot();
    RuntimeTests diagnosis;
    VantrelMetaInformation registry{&diagnosis};
    std::unique_ptr<GenericDataDescription> description;  // made once the source is there
};

size_t lineCount(const std::string& text) {
    size_t count = 0;
    for (const char c : text) count += c == '\n' ? 1 : 0;
    return count;
}

void convert(Setup& setup, const std::string& line, DataSample& sample) {
    const importline::Conversion conversion =
        importline::convertLine(line, PROCESS_START, setup.description.get(), sample);
    switch (conversion.outcome) {
        case importline::Outcome::BLANK:
        case importline::Outcome::CONVERTED:
            if (!conversion.error.empty()) std::abort();
            break;
        case importline::Outcome::TIME_INVALID:
            if (conversion.error.empty()) std::abort();
            break;
        case importline::Outcome::VALUES_INVALID:
            if (conversion.error.empty()) std::abort();
            for (int i = 0; i < CHANNELS; ++i) {
                if (sample.getDoubleValue(i) != importline::CONVERSION_FAILED_VALUE) std::abort();
            }
            break;
    }
    if (sample.size() != CHANNELS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const std::string input(reinterpret_cast<const char*>(data), size);

    DataSample sample(CHANNELS);
    std::istringstream in(input);
    BoundedLineReader reader(MAX_LINE_BYTES);
    std::string line;
    // Every line, the last one possibly without a line break, and then the end.
    const size_t bound = lineCount(input) + 1;
    size_t lines = 0;
    for (;;) {
        const BoundedLineReader::Result result = reader.next(in, line);
        if (result == BoundedLineReader::Result::END) break;
        if (++lines > bound) std::abort();
        if (result == BoundedLineReader::Result::LINE) {
            if (line.size() > MAX_LINE_BYTES) std::abort();
            importline::makeText(line);
            convert(setup, line, sample);
        }
    }
    if (!in.eof() || static_cast<size_t>(reader.lineNumber()) != lines) std::abort();

    // The same bytes as the header block of another file.
    GenericDataDescription other(0, &setup.registry);
    std::istringstream header(input);
    header >> other;
    static_cast<void>(other == *setup.description);
    static_cast<void>(importline::markEndOfFile(&other, sample));
    if (sample.size() != CHANNELS) std::abort();
    return 0;
}
