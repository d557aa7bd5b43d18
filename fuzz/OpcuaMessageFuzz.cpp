// Feeds arbitrary bytes as a joined response message (type id, then body) to the decoder the
// client would pick for that type id. Refused input must end in a StatusCodeError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OpcuaResponseDecoding.h"
#include "opcua/StatusCodeError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace opcua;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        decodeAnyResponse(input);
    } catch (const StatusCodeError&) {
    }
    return 0;
}
