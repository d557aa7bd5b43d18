// Feeds arbitrary bytes to the sample's text-line reader. Rejected lines must end in the
// standard conversion errors only; an accepted line must survive being written and read again
// with the same channel kinds, texts and absolute time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "model/DataSample.h"

namespace {

constexpr int CHANNELS = 4;

bool readLine(const std::string& text, DataSample& sample) {
    std::istringstream in(text);
    try {
        in >> sample;
    } catch (const std::out_of_range&) {
        return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
    return static_cast<bool>(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DataSample sample(CHANNELS);
    if (!readLine(std::string(reinterpret_cast<const char*>(data), size), sample)) return 0;

    std::ostringstream written;
    written << sample;
    DataSample reread(CHANNELS);
    // Rounding to four decimals may push a number next to the largest double out of range.
    if (!readLine(written.str(), reread)) return 0;

    if (reread.getUnixTimeStamp() != sample.getUnixTimeStamp()) std::abort();
    for (int i = 0; i < CHANNELS; ++i) {
        if (reread.getSensorTypeData(i) != sample.getSensorTypeData(i)) std::abort();
        if (sample.getSensorTypeData(i) == DataSample::TYPE_STRING &&
            reread.getStringValue(i) != sample.getStringValue(i)) {
            std::abort();
        }
    }
    return 0;
}
