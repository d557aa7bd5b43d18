// Feeds arbitrary text to the node id parser, as a node list in the settings may hold it. A
// text that parses must print to a text that parses to the same node id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "opcua/NodeId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = opcua::NodeId::parse(text);
    if (!parsed) return 0;
    const auto again = opcua::NodeId::parse(parsed->toString());
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
}
