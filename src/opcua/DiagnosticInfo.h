#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "opcua/Types.h"

namespace opcua {

// Vendor diagnostics attached to a result (OPC UA Part 4, 7.12; OPC UA Part 6, 5.2.2.12). The four
// numbers are indexes into the response header's string table. Nesting is limited by the reader's
// depth.
struct DiagnosticInfo {
    std::optional<int32_t> symbolicId;
    std::optional<int32_t> namespaceUri;
    std::optional<int32_t> locale;
    std::optional<int32_t> localizedText;
    std::optional<std::string> additionalInfo;
    std::optional<StatusCode> innerStatusCode;
    std::shared_ptr<const DiagnosticInfo> innerDiagnosticInfo;

    bool operator==(const DiagnosticInfo& other) const;
};

DiagnosticInfo decodeDiagnosticInfo(BinaryReader& reader);
void encode(BinaryWriter& writer, const DiagnosticInfo& value);

}  // namespace opcua
