#include "output/JsonText.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace {

std::string printfText(const char* format, double value) {
    char buffer[512];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    return std::string(buffer, static_cast<size_t>(length));
}

// Both formats against printf; also checks the documented buffer bounds.
void expectLikePrintf(double value) {
    const std::string g = jsontext::g17(value);
    const std::string f = jsontext::fixed6(value);
    EXPECT_EQ(g, printfText("%.17g", value)) << std::bit_cast<uint64_t>(value);
    EXPECT_EQ(f, printfText("%f", value)) << std::bit_cast<uint64_t>(value);
    EXPECT_LE(g.size(), jsontext::G17_MAX_CHARS);
    EXPECT_LE(f.size(), jsontext::FIXED6_MAX_CHARS);
}

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << " in " << text;
    return value;
}

}  // namespace

TEST(JsonTextTest, NumbersMatchPrintfOnSpecialValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double cases[] = {
        0.0,
        -0.0,
        0.1,
        -0.5,
        1.5,
        2.0,
        12000.5,
        24000.0,
        1e-6,
        5e-7,  // rounds on the sixth decimal
        1.0000005,
        2.5e-6,
        0.1 + 0.2,
        1e16,
        1e17,
        123456789012345678.0,
        9007199254740993.0,
        1e21,
        1e22,
        DBL_MAX,
        -DBL_MAX,
        DBL_MIN,
        -DBL_MIN,
        std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(),
        std::bit_cast<double>(uint64_t{0x000fffffffffffff}),  // largest subnormal
        inf,
        -inf,
        nan,
        -nan};
    for (const double value : cases) {
        expectLikePrintf(value);
    }
}

TEST(JsonTextTest, NumbersMatchPrintfOnRandomDoubles) {
    std::mt19937_64 random(20240301);
    // Any bit pattern: most land on huge or tiny exponents, some on NaN payloads.
    for (int i = 0; i < 3000; ++i) {
        expectLikePrintf(std::bit_cast<double>(random()));
    }
    // Magnitudes where the six decimals and the seventeen digits both matter.
    std::uniform_real_distribution<double> exponent(-8.0, 12.0);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    for (int i = 0; i < 3000; ++i) {
        expectLikePrintf(mantissa(random) * std::pow(10.0, exponent(random)));
    }
}

TEST(JsonTextTest, Integers) {
    const struct {
        int64_t value;
        const char* text;
    } cases[] = {{0, "0"},
                 {-1, "-1"},
                 {1709294405123456, "1709294405123456"},
                 {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
                 {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}};
    for (const auto& c : cases) {
        std::string out = "x";
        jsontext::appendInt(out, c.value);
        EXPECT_EQ(out, std::string("x") + c.text);
    }
}

TEST(JsonTextTest, EscapesQuoteBackslashAndControlCharacters) {
    const struct {
        std::string raw;
        std::string escaped;
    } cases[] = {
        {"Spindle speed", "Spindle speed"},
        {"", ""},
        {"a\"b", "a\\\"b"},
        {"C:\\data\\", "C:\\\\data\\\\"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x01x\x1f", "\\u0001x\\u001f"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"/ \x7f \xc3\xbc", "/ \x7f \xc3\xbc"},  // solidus, DEL and UTF-8 stay as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsontext::escaped(c.raw), c.escaped);
    }
}

TEST(JsonTextTest, EveryAsciiCharacterSurvivesAJsonParser) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) {
        all += static_cast<char>(c);
    }
    const Json::Value parsed = parse("[\"" + jsontext::escaped(all) + "\"]");
    ASSERT_TRUE(parsed.isArray());
    EXPECT_EQ(parsed[0].asString(), all);
}
