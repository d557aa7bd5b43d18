#include "opcua/ReadMessages.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"

namespace opcua {

void encodeReadRequest(BinaryWriter& writer, const RequestHeader& header,
                       TimestampsToReturn timestamps, const NodeId* nodes, std::size_t count,
                       uint32_t attributeId) {
    encode(writer, header);
    writer.writeDouble(0.0);  // max age: the current value
    writer.writeUInt32(static_cast<uint32_t>(timestamps));
    writer.writeArrayLength(count);
    for (std::size_t i = 0; i < count; ++i) {
        encode(writer, nodes[i]);
        writer.writeUInt32(attributeId);
        writer.writeNullString();  // index range
        writer.writeUInt16(0);     // data encoding: default (a null qualified name)
        writer.writeNullString();
    }
}

ReadResponse decodeReadResponse(BinaryReader& reader) {
    ReadResponse response;
    response.header = decodeResponseHeader(reader);
    const std::size_t results = reader.readArrayLength(1);
    response.results.reserve(results);
    for (std::size_t i = 0; i < results; ++i) response.results.push_back(decodeDataValue(reader));
    const std::size_t diagnostics = reader.readArrayLength(1);
    response.diagnosticInfos.reserve(diagnostics);
    for (std::size_t i = 0; i < diagnostics; ++i) {
        response.diagnosticInfos.push_back(decodeDiagnosticInfo(reader));
    }
    return response;
}

void encode(BinaryWriter& writer, const ReadResponse& response) {
    encode(writer, response.header);
    writer.writeArrayLength(response.results.size());
    for (const auto& result : response.results) encode(writer, result);
    writer.writeArrayLength(response.diagnosticInfos.size());
    for (const auto& info : response.diagnosticInfos) encode(writer, info);
}

}  // namespace opcua
