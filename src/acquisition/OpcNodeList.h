#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acquisition/SourceEntryInfo.h"
#include "opcua/NodeId.h"

// The node list of an OPC source as the settings give it: a JSON array of objects with "key",
// "path", "type", "axis" ("%" when left out), "signal", "unit", "min" (0), "max" (10), "source",
// "conversionFactor" (1) and "offset" (0).
struct OpcNodeList {
    std::vector<SourceEntryInfo> entries;  // in order; those before an invalid one are kept
    std::string notJson;                   // the parser's message when the text is no JSON
    std::string invalid;                   // why the list (or one of its entries) is unusable

    static OpcNodeList parse(const std::string& text);

    // The node a path names: the standard text form ("ns=3;i=1001", "i=2258") as written, any
    // other path a string identifier in namespace 2. Empty for a malformed text form.
    static std::optional<opcua::NodeId> nodeOfPath(const std::string& path);
    // A channel's address: the path without a leading "ns=2;s=".
    static std::string channelAddressOf(const std::string& path);
};
