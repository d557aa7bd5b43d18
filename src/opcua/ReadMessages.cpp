/*
 * Encodes Read requests and decodes Read responses. ReadList encodes the ReadValueId of each node
 * once and records where each one starts, so encodeReadRequest can copy any contiguous run of them
 * into a request without encoding again. The pointer overload instead encodes the nodes on every
 * call. decodeReadResponse continues past a result that breaks the reader's limits and records
 * that result's status instead.
 */
#include "opcua/ReadMessages.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Writes, in order: the node id, the attribute id, a null index range, and a qualified name with
// namespace 0 and a null name as the data encoding.
void encodeReadValueId(BinaryWriter& writer, const NodeId& node, uint32_t attributeId) {
    encode(writer, node);
    writer.writeUInt32(attributeId);
    writer.writeNullString();  // index range
    writer.writeUInt16(0);     // data encoding: default (a null qualified name)
    writer.writeNullString();
}

}  // namespace

ReadList::ReadList(const std::vector<NodeId>& nodes, uint32_t attributeId)
    : ReadList(nodes.data(), nodes.size(), attributeId) {}

// Stores count + 1 offsets: the start of each entry, then the end. For example, with 3 nodes,
// encoded(1, 2) spans from m_offsets[1] to m_offsets[3]. An empty list keeps one offset, so size()
// is 0.
ReadList::ReadList(const NodeId* nodes, std::size_t count, uint32_t attributeId) {
    BinaryWriter writer;
    m_offsets.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        m_offsets.push_back(writer.size());
        encodeReadValueId(writer, nodes[i], attributeId);
    }
    m_offsets.push_back(writer.size());
    m_bytes = writer.take();
}

void encodeReadRequest(BinaryWriter& writer, const RequestHeader& header,
                       TimestampsToReturn timestamps, const ReadList& nodes, std::size_t first,
                       std::size_t count) {
    encode(writer, header);
    writer.writeDouble(0.0);  // max age: the current value
    writer.writeUInt32(static_cast<uint32_t>(timestamps));
    writer.writeArrayLength(count);
    writer.writeBytes(nodes.encoded(first, count));
}

void encodeReadRequest(BinaryWriter& writer, const RequestHeader& header,
                       TimestampsToReturn timestamps, const NodeId* nodes, std::size_t count,
                       uint32_t attributeId) {
    encode(writer, header);
    writer.writeDouble(0.0);  // max age: the current value
    writer.writeUInt32(static_cast<uint32_t>(timestamps));
    writer.writeArrayLength(count);
    for (std::size_t i = 0; i < count; ++i) encodeReadValueId(writer, nodes[i], attributeId);
}

ReadResponse decodeReadResponse(BinaryReader& reader) {
    ReadResponse response;
    response.header = decodeResponseHeader(reader);
    const std::size_t results = reader.readArrayLength(1);
    // Each value is decoded where it stays: no temporary per value.
    response.results.resize(results);
    for (DataValue& result : response.results) {
        // Marks the start of each value. On a limits error the reader rewinds to the mark and
        // skips the whole value, which keeps the stream aligned for the next result. Any other
        // error is rethrown and ends decoding.
        const BinaryReader::Mark start = reader.mark();
        try {
            decodeDataValue(reader, result);
        } catch (const StatusCodeError& error) {
            if (error.code() != status::BadEncodingLimitsExceeded) throw;
            reader.restore(start);
            skipDataValue(reader);
            result = DataValue{};
            result.status = StatusCode{status::BadEncodingLimitsExceeded};
        }
    }
    const std::size_t diagnostics = reader.readArrayLength(1);
    response.diagnosticInfos.reserve(diagnostics);
    for (std::size_t i = 0; i < diagnostics; ++i) {
        response.diagnosticInfos.push_back(decodeDiagnosticInfo(reader));
    }
    return response;
}

// Writes the fields in the order decodeReadResponse reads them.
void encode(BinaryWriter& writer, const ReadResponse& response) {
    encode(writer, response.header);
    writer.writeArrayLength(response.results.size());
    for (const auto& result : response.results) encode(writer, result);
    writer.writeArrayLength(response.diagnosticInfos.size());
    for (const auto& info : response.diagnosticInfos) encode(writer, info);
}

}  // namespace opcua
