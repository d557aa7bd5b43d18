// Replays arbitrary bytes as recordings through the file import source: once as the data lines
// below a valid header block, once as a whole second file whose header is compared with the
// first. Every line must be consumed, each file must end in its end-of-file sample, and no read
// may touch memory outside the sample.
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/FileImportSource.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/DataSample.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"

namespace {

constexpr int CHANNELS = 3;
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

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// One layout, registry and import folder for the whole run, removed at exit.
struct Setup {
    Setup() {
        ::setenv("TZ", "UTC", 1);
        FileAndDirectoryNameFactory::useLayoutRoots(root + "/build/bin", root + "/var/vesk/");
        boost::filesystem::create_directories(folder);
        LoggerUtils::getInstance()->logger()->set_level(spdlog::level::off);
        registry.addSource("Fuzz", "", "FILEIMPORT", 100, "", 0, false);
        shutdown.triggerShutdown();
    }

    ~Setup() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root, ignored);
    }

    std::string root = makeRoot();
    std::string folder = root + "/import/";
    RuntimeTests diagnosis;
    ShutdownEngine shutdown;
    VantrelMetaInformation registry{&diagnosis};
};

size_t lineCount(const std::string& text) {
    size_t count = 0;
    for (const char c : text) count += c == '\n' ? 1 : 0;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup instance;
    Setup* const setup = &instance;
    const std::string input(reinterpret_cast<const char*>(data), size);
    writeFile(setup->folder + "rec_2024-03-01 12.00.05.123_1.csv", HEADER + input);
    writeFile(setup->folder + "rec_2024-03-01 12.00.06.000_2.csv", input);

    setup->registry.addSourceDataDescription(
        std::make_shared<GenericDataDescription>(0, &setup->registry), 0);
    FileImportSource source(0, setup->registry.getPointerToSourceDataDescription(0),
                            FileImportEnvironment{&setup->diagnosis, &setup->shutdown,
                                                  &setup->registry, setup->folder});
    source.HWInit();
    if (setup->registry.getSourceDataDescription(0)->getNumberOfChannels() != CHANNELS) {
        std::abort();
    }

    DataSample sample(CHANNELS);
    // Each file: its lines (the last one possibly without a line break) and the end-of-file read.
    const size_t bound = 2 * (lineCount(input) + 2);
    size_t reads = 0;
    while (source.getCurrentFileIndex() < 2) {
        const int result = source.read(sample, 0, nullptr, nullptr);
        if (result != DataSource::READ_RESULT_NEW_DATA || ++reads > bound) std::abort();
        if (sample.size() != CHANNELS) std::abort();
    }
    if (source.read(sample, 0, nullptr, nullptr) != DataSource::READ_RESULT_NO_NEW_DATA) {
        std::abort();
    }
    return 0;
}
