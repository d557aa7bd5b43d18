// UA Binary of the built-in types (OPC UA Part 6, 5.2): known encodings both ways, and input
// that has to be refused without crashing or allocating what it claims.
#include <gtest/gtest.h>

#include <sstream>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/DataValue.h"
#include "opcua/DiagnosticInfo.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"
#include "opcua/Variant.h"

using namespace opcua;

namespace {

// Each int becomes one char, so values 0 to 255 can be written as in a byte dump.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) text.push_back(static_cast<char>(value));
    return text;
}

// Comparing hex text makes a failing byte comparison print readable bytes.
std::string hex(const std::string& data) {
    std::ostringstream out;
    for (const char c : data) {
        char pair[4];
        // Two hex digits, a space and the terminator fill the four chars exactly.
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned char>(c));
        out << pair;
    }
    return out.str();
}

// Uses whichever encode overload matches T and returns the writer's buffer.
template <typename T>
std::string encoded(const T& value) {
    BinaryWriter writer;
    encode(writer, value);
    return writer.take();
}

// Shared by the Guid variant and the Guid node id, which expect the same sixteen bytes after their
// headers.
const Guid SAMPLE_GUID{
    0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};

// One test case: a name for the trace, the exact wire bytes, and the value they must decode to.
struct VariantCase {
    const char* name;
    std::string wire;
    Variant value;
};

// The DataValue, nested Variant and DiagnosticInfo cases hold their values through shared pointers
// to const. The closing cases cover one-dimensional arrays, a null string element, an empty array,
// and a matrix with its dimensions.
std::vector<VariantCase> variantCases() {
    DataValue dataValue;
    dataValue.value = Variant(Scalar(12.5));
    dataValue.status = StatusCode{status::BadNodeIdUnknown};
    DiagnosticInfo diagnostic;
    diagnostic.symbolicId = 3;
    diagnostic.innerStatusCode = StatusCode{status::BadTimeout};
    return {
        {"empty", bytes({0x00}), Variant()},
        {"Boolean", bytes({0x01, 0x01}), Variant(Scalar(true))},
        {"SByte", bytes({0x02, 0xFF}), Variant(Scalar(int8_t{-1}))},
        {"Byte", bytes({0x03, 0xFF}), Variant(Scalar(uint8_t{255}))},
        {"Int16", bytes({0x04, 0x00, 0x80}), Variant(Scalar(int16_t{-32768}))},
        {"UInt16", bytes({0x05, 0x34, 0x12}), Variant(Scalar(uint16_t{0x1234}))},
        {"Int32", bytes({0x06, 0xD6, 0xFF, 0xFF, 0xFF}), Variant(Scalar(int32_t{-42}))},
        {"UInt32", bytes({0x07, 0x78, 0x56, 0x34, 0x12}), Variant(Scalar(uint32_t{0x12345678}))},
        {"Int64", bytes({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         Variant(Scalar(int64_t{-2}))},
        {"UInt64", bytes({0x09, 0x01, 0, 0, 0, 0, 0, 0, 0x80}),
         Variant(Scalar(uint64_t{0x8000000000000001ULL}))},
        {"Float", bytes({0x0A, 0x00, 0x00, 0x48, 0x41}), Variant(Scalar(12.5f))},
        {"Double", bytes({0x0B, 0, 0, 0, 0, 0, 0, 0x29, 0x40}), Variant(Scalar(12.5))},
        {"String", bytes({0x0C, 0x03, 0, 0, 0, 'a', 'b', 'c'}),
         Variant(Scalar(std::string("abc")))},
        {"DateTime", bytes({0x0D, 0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}),
         Variant(Scalar(DateTime{116444736000000000LL}))},
        {"Guid",
         bytes({0x0E, 0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC,
                0x7D, 0xAF, 0x63}),
         Variant(Scalar(SAMPLE_GUID))},
        {"ByteString", bytes({0x0F, 0x02, 0, 0, 0, 0x00, 0xFF}),
         Variant(Scalar(ByteString{bytes({0x00, 0xFF})}))},
        {"XmlElement", bytes({0x10, 0x04, 0, 0, 0, '<', 'a', '/', '>'}),
         Variant(Scalar(XmlElement{"<a/>"}))},
        {"NodeId four-byte", bytes({0x11, 0x01, 0x05, 0x01, 0x04}),
         Variant(Scalar(NodeId(5, uint32_t{1025})))},
        {"ExpandedNodeId with uri and server",
         bytes({0x12, 0xC0, 0x07, 0x01, 0, 0, 0, 'u', 0x02, 0, 0, 0}),
         Variant(Scalar(ExpandedNodeId{NodeId(0, uint32_t{7}), "u", 2}))},
        {"StatusCode", bytes({0x13, 0x00, 0x00, 0x34, 0x80}),
         Variant(Scalar(StatusCode{status::BadNodeIdUnknown}))},
        {"QualifiedName", bytes({0x14, 0x02, 0x00, 0x01, 0, 0, 0, 'q'}),
         Variant(Scalar(QualifiedName{2, "q"}))},
        {"LocalizedText", bytes({0x15, 0x03, 0x02, 0, 0, 0, 'e', 'n', 0x02, 0, 0, 0, 'h', 'i'}),
         Variant(Scalar(LocalizedText{"en", "hi"}))},
        {"ExtensionObject", bytes({0x16, 0x01, 0x00, 0x44, 0x01, 0x01, 0x01, 0, 0, 0, 0x2A}),
         Variant(Scalar(ExtensionObject{NodeId(0, uint32_t{324}),
                                        ExtensionObject::Encoding::ByteString, bytes({0x2A})}))},
        {"DataValue",
         bytes({0x17, 0x03, 0x0B, 0, 0, 0, 0, 0, 0, 0x29, 0x40, 0x00, 0x00, 0x34, 0x80}),
         Variant(Scalar(std::make_shared<const DataValue>(dataValue)))},
        {"Variant in a variant array", bytes({0x98, 0x01, 0, 0, 0, 0x06, 0x01, 0, 0, 0}),
         Variant(BuiltinType::Variant,
                 {Scalar(std::make_shared<const Variant>(Scalar(int32_t{1})))})},
        {"DiagnosticInfo", bytes({0x19, 0x21, 0x03, 0, 0, 0, 0x00, 0x00, 0x0A, 0x80}),
         Variant(Scalar(std::make_shared<const DiagnosticInfo>(diagnostic)))},
        {"Int32 array", bytes({0x86, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         Variant(BuiltinType::Int32, {Scalar(int32_t{1}), Scalar(int32_t{-1})})},
        {"String array with a null element",
         bytes({0x8C, 0x02, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0, 0, 0, 'x'}),
         Variant(BuiltinType::String, {Scalar(std::string()), Scalar(std::string("x"))})},
        {"empty Double array", bytes({0x8B, 0x00, 0, 0, 0}), Variant(BuiltinType::Double, {})},
        {"2x2 Byte matrix",
         bytes({0xC3, 0x04, 0, 0, 0, 1, 2, 3, 4, 0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0}),
         Variant(BuiltinType::Byte,
                 {Scalar(uint8_t{1}), Scalar(uint8_t{2}), Scalar(uint8_t{3}), Scalar(uint8_t{4})},
                 {2, 2})},
    };
}

TEST(OpcuaBinaryCodecTest, VariantsOfEveryBuiltinTypeDecodeAndEncodeAsOnTheWire) {
    // Each case is checked both ways: the decode must consume every byte and match value, type and
    // array-ness, and encoding the expected value must give the same bytes.
    for (const auto& c : variantCases()) {
        SCOPED_TRACE(c.name);
        BinaryReader reader(c.wire);
        const Variant decoded = decodeVariant(reader);
        // atEnd shows the decoder read the whole encoding, no more and no less.
        EXPECT_TRUE(reader.atEnd());
        EXPECT_TRUE(decoded == c.value);
        EXPECT_EQ(decoded.type(), c.value.type());
        EXPECT_EQ(decoded.isArray(), c.value.isArray());
        // Encoding the expected value, not the decoded one, tests the encoder apart from the
        // decoder.
        EXPECT_EQ(hex(encoded(c.value)), hex(c.wire));

        // Decoded in place over a variant that held a matrix and a scalar before: nothing of
        // those may remain.
        for (Variant target :
             {Variant(BuiltinType::Byte, {Scalar(uint8_t{1}), Scalar(uint8_t{2})}, {1, 2}),
              Variant(Scalar(std::string("before")))}) {
            // Each pass decodes over its own copy of the earlier variant; equality and the
            // re-encoding would both expose leftover dimensions or elements.
            BinaryReader again(c.wire);
            decodeVariant(again, target);
            EXPECT_TRUE(again.atEnd());
            EXPECT_TRUE(target == c.value);
            EXPECT_EQ(target.isArray(), c.value.isArray());
            EXPECT_EQ(hex(encoded(target)), hex(c.wire));
        }
    }
}

TEST(OpcuaBinaryCodecTest, OnlyNumericAndBooleanScalarsConvertToDouble) {
    EXPECT_EQ(Variant(Scalar(true)).toDouble(), 1.0);
    EXPECT_EQ(Variant(Scalar(false)).toDouble(), 0.0);
    EXPECT_EQ(Variant(Scalar(int8_t{-3})).toDouble(), -3.0);
    EXPECT_EQ(Variant(Scalar(uint64_t{1} << 40)).toDouble(), 1099511627776.0);
    EXPECT_EQ(Variant(Scalar(2.5f)).toDouble(), 2.5);
    // An empty result compares false, so EXPECT_FALSE checks that nothing was converted.
    EXPECT_FALSE(Variant().toDouble());
    EXPECT_FALSE(Variant(Scalar(std::string("1.5"))).toDouble());
    EXPECT_FALSE(Variant(Scalar(DateTime{1})).toDouble());
    EXPECT_FALSE(Variant(Scalar(StatusCode{0})).toDouble());
    EXPECT_FALSE(Variant(BuiltinType::Double, {Scalar(1.0)}).toDouble());
}

// Status is absent from the mask and must read as good.
TEST(OpcuaBinaryCodecTest, DataValueFieldsFollowTheWireOrderNotTheMaskOrder) {
    // Mask: value, source timestamp, server timestamp, source and server picoseconds.
    const std::string wire = bytes({0x3D, 0x01, 0x01,                 // Boolean true
                                    0x01, 0,    0,    0, 0, 0, 0, 0,  // source timestamp 1
                                    0x0A, 0x00,                       // source picoseconds 10
                                    0x02, 0,    0,    0, 0, 0, 0, 0,  // server timestamp 2
                                    0x14, 0x00});                     // server picoseconds 20
    BinaryReader reader(wire);
    const DataValue value = decodeDataValue(reader);
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(value.value.toDouble(), 1.0);
    EXPECT_TRUE(value.status.isGood());
    EXPECT_EQ(value.sourceTimestamp, DateTime{1});
    EXPECT_EQ(value.sourcePicoseconds, 10);
    EXPECT_EQ(value.serverTimestamp, DateTime{2});
    EXPECT_EQ(value.serverPicoseconds, 20);
    // Re-encoding must restore the wire order, not the order of the mask bits.
    EXPECT_EQ(hex(encoded(value)), hex(wire));
}

TEST(OpcuaBinaryCodecTest, DiagnosticInfoFieldsFollowTheWireOrder) {
    // Mask 0x1F: symbolic id, namespace, localized text, locale, additional info; on the wire
    // the locale comes before the localized text.
    const std::string wire =
        bytes({0x1F, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0x01, 0, 0, 0, 'i'});
    BinaryReader reader(wire);
    const DiagnosticInfo info = decodeDiagnosticInfo(reader);
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(info.symbolicId, 1);
    EXPECT_EQ(info.namespaceUri, 2);
    EXPECT_EQ(info.locale, 3);
    EXPECT_EQ(info.localizedText, 4);
    EXPECT_EQ(info.additionalInfo, "i");
    // Encoding must again put the locale before the localized text.
    EXPECT_EQ(hex(encoded(info)), hex(wire));
}

// Each node id must encode to its bytes, print as its text, and decode back equal with the reader
// at its end. Numeric ids move to larger forms as the namespace or identifier outgrows the smaller
// ones, and the ByteString id prints as base64.
TEST(OpcuaBinaryCodecTest, NodeIdsTakeTheirMostCompactForm) {
    struct Case {
        NodeId id;
        std::string wire;
        std::string text;
    };
    const Case cases[] = {
        {NodeId(0, uint32_t{85}), bytes({0x00, 0x55}), "i=85"},
        {NodeId(0, uint32_t{11705}), bytes({0x01, 0x00, 0xB9, 0x2D}), "i=11705"},
        {NodeId(2, uint32_t{70000}), bytes({0x02, 0x02, 0x00, 0x70, 0x11, 0x01, 0x00}),
         "ns=2;i=70000"},
        {NodeId(300, uint32_t{1}), bytes({0x02, 0x2C, 0x01, 0x01, 0, 0, 0}), "ns=300;i=1"},
        {NodeId(2, std::string("Machine.Speed")),
         bytes({0x03, 0x02, 0x00, 0x0D, 0,   0,   0,   'M', 'a', 'c',
                'h',  'i',  'n',  'e',  '.', 'S', 'p', 'e', 'e', 'd'}),
         "ns=2;s=Machine.Speed"},
        {NodeId::fromGuid(1, SAMPLE_GUID),
         bytes({0x04, 0x01, 0x00, 0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4,
                0x04, 0xDC, 0x7D, 0xAF, 0x63}),
         "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
        {NodeId::fromByteString(3, bytes({0x0A, 0xFF})),
         bytes({0x05, 0x03, 0x00, 0x02, 0, 0, 0, 0x0A, 0xFF}), "ns=3;b=Cv8="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex(encoded(c.id)), hex(c.wire));
        EXPECT_EQ(c.id.toString(), c.text);
        BinaryReader reader(c.wire);
        EXPECT_EQ(decodeNodeId(reader), c.id);
        EXPECT_TRUE(reader.atEnd());
    }
    // The default id counts as null; a string id in namespace 0 does not.
    EXPECT_TRUE(NodeId().isNull());
    EXPECT_FALSE(NodeId(0, std::string("x")).isNull());
}

// Wraps the innermost variant in depth levels of one-element Variant arrays; 40 levels must be
// refused and 8 accepted, so the limit lies between them.
std::string nested(int depth, int innermostTypeByte, const std::string& innermost) {
    std::string wire;
    for (int i = 0; i < depth; ++i) wire += bytes({0x98, 0x01, 0, 0, 0});  // array of one Variant
    return wire + bytes({innermostTypeByte}) + innermost;
}

TEST(OpcuaBinaryCodecTest, MalformedVariantsAreRefused) {
    struct Case {
        const char* name;
        std::string wire;
    };
    // A type byte, 200 identical bytes and a closing zero make the input that the list names
    // diagnostic infos nested too deep.
    std::string deepDiagnostics = bytes({0x19});
    for (int i = 0; i < 200; ++i) deepDiagnostics += bytes({0x40});
    deepDiagnostics += bytes({0x00});
    // The cases cover cut-off data, lengths that are negative or larger than the message,
    // dimensions that disagree with the element count or appear where they cannot, unknown type
    // bytes and encodings, and nesting beyond the limit.
    const Case cases[] = {
        {"nothing", ""},
        {"Double cut short", bytes({0x0B, 0x00, 0x00})},
        {"string longer than the message", bytes({0x0C, 0xFF, 0xFF, 0x00, 0x00, 'a'})},
        {"string of negative length", bytes({0x0C, 0xFE, 0xFF, 0xFF, 0xFF})},
        {"array of 2^31-1 elements", bytes({0x86, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0})},
        {"array of negative length", bytes({0x86, 0xFB, 0xFF, 0xFF, 0xFF})},
        {"array of Guids longer than the message",
         bytes({0x8E, 0x02, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
        {"dimensions not matching the length",
         bytes({0xC3, 0x03, 0, 0, 0, 1, 2, 3, 0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0})},
        {"negative dimension", bytes({0xC3, 0x00, 0, 0, 0, 0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF})},
        {"no dimensions on a matrix", bytes({0xC3, 0x00, 0, 0, 0, 0x00, 0, 0, 0})},
        {"dimensions on a scalar", bytes({0x46, 0x01, 0, 0, 0})},
        {"built-in type 26", bytes({0x1A, 0x00})},
        {"array flag on an empty variant", bytes({0x80, 0x00, 0, 0, 0})},
        {"unknown node id form", bytes({0x11, 0x07, 0x00})},
        {"expanded node id flags in a node id", bytes({0x11, 0x80, 0x01})},
        {"unknown extension object body", bytes({0x16, 0x00, 0x00, 0x05})},
        {"unknown data value fields", bytes({0x17, 0x40})},
        {"variants nested too deep", nested(40, 0x06, bytes({1, 0, 0, 0}))},
        {"diagnostic infos nested too deep", deepDiagnostics},
    };
    // Every case must end in a StatusCodeError carrying BadDecodingError. A normal return fails
    // through FAIL(), and any other exception escapes and also fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryReader reader(c.wire);
        try {
            decodeVariant(reader);
            FAIL() << "accepted";
        } catch (const StatusCodeError& error) {
            EXPECT_EQ(error.code(), status::BadDecodingError) << error.what();
        }
    }
    // The depth limit leaves room for what real servers send.
    const std::string deepEnough = nested(8, 0x06, bytes({1, 0, 0, 0}));
    BinaryReader reader(deepEnough);
    EXPECT_NO_THROW(decodeVariant(reader));
}

// A reader built with these limits rejects arrays longer than maxArrayLength and stops once
// maxTotalElements is exceeded over everything it has decoded.
TEST(OpcuaBinaryCodecTest, ArrayLimitsHoldPerArrayAndPerDecode) {
    BinaryReader::Limits limits;
    limits.maxArrayLength = 4;
    limits.maxTotalElements = 6;
    const std::string five = bytes({0x83, 0x05, 0, 0, 0, 1, 2, 3, 4, 5});
    const std::string four = bytes({0x83, 0x04, 0, 0, 0, 1, 2, 3, 4});

    BinaryReader tooLong(five, limits);
    EXPECT_THROW(decodeVariant(tooLong), StatusCodeError);

    const std::string twoArrays = four + four;
    // The total is kept by the reader across calls: the first four-element array uses 4 of the 6
    // and passes, and the second would bring the total to 8, so it throws.
    BinaryReader tooMany(twoArrays, limits);
    EXPECT_NO_THROW(decodeVariant(tooMany));
    EXPECT_THROW(decodeVariant(tooMany), StatusCodeError);
}

TEST(OpcuaBinaryCodecTest, DateTimeConvertsFromAndToUnixMilliseconds) {
    // fromUnixMillis(0) gives the tick count shown, so DateTime counts from an epoch before Unix
    // time; the round trip must keep whole milliseconds.
    EXPECT_EQ(DateTime::fromUnixMillis(0).ticks, 116444736000000000LL);
    EXPECT_EQ(DateTime::fromUnixMillis(1704164645000).toUnixMillis(), 1704164645000);
    // Read from the system clock; the check below only needs it to be later than the fixed sample
    // above.
    const int64_t now = DateTime::now().toUnixMillis();
    EXPECT_GT(now, 1704164645000);  // later than this test was written
}

}  // namespace
