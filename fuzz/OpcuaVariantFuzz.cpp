// Feeds arbitrary bytes to the decoders of the self-describing built-in types. The first byte
// picks Variant, DataValue or DiagnosticInfo; the rest is the encoding. Refused input must end in
// a StatusCodeError; accepted input must encode to bytes that decode and encode to the same
// bytes again, and skipping it must step over exactly the bytes that decoding took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/DataValue.h"
#include "opcua/DiagnosticInfo.h"
#include "opcua/StatusCodeError.h"
#include "opcua/Variant.h"

namespace {

template <typename Decode, typename Skip>
void checkRoundTrip(std::string_view input, Decode decode, Skip skip) {
    std::string once;
    std::size_t decoded = 0;
    try {
        opcua::BinaryReader reader(input);
        opcua::BinaryWriter writer;
        encode(writer, decode(reader));
        decoded = reader.position();
        once = writer.take();
    } catch (const opcua::StatusCodeError&) {
        return;
    }
    opcua::BinaryReader skipping(input);
    skip(skipping);
    if (skipping.position() != decoded) std::abort();
    opcua::BinaryReader reader(once);
    opcua::BinaryWriter writer;
    encode(writer, decode(reader));
    if (!reader.atEnd() || writer.bytes() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            checkRoundTrip(
                input, [](opcua::BinaryReader& r) { return opcua::decodeVariant(r); },
                [](opcua::BinaryReader& r) { opcua::skipVariant(r); });
            break;
        case 1:
            checkRoundTrip(
                input, [](opcua::BinaryReader& r) { return opcua::decodeDataValue(r); },
                [](opcua::BinaryReader& r) { opcua::skipDataValue(r); });
            break;
        default:
            checkRoundTrip(
                input, [](opcua::BinaryReader& r) { return opcua::decodeDiagnosticInfo(r); },
                [](opcua::BinaryReader& r) { opcua::decodeDiagnosticInfo(r); });
            break;
    }
    return 0;
}
