#include "frame/Utf8Text.h"

#include <gtest/gtest.h>

#include "output/JsonText.h"

TEST(Utf8Text, ValidTextStaysAndOtherTextIsWindows1252) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\x96l \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\x96l \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xB0"
         "C",
         "\xC2\xB0"
         "C"},
        {"\xD6l", "\xC3\x96l"},
        {"\x80 \x9F", "\xE2\x82\xAC \xC5\xB8"},
        {"\x81", "\xC2\x81"},  // undefined in Windows-1252: the C1 control
        // Not UTF-8: an overlong slash, a surrogate, beyond U+10FFFF, a cut sequence.
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},
        {"a\xC3", "a\xC3\x83"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8text::toUtf8(c.in), c.out) << c.in;
        EXPECT_TRUE(utf8text::isValid(c.out));
    }
}

TEST(Utf8Text, JsonStringsAreAlwaysUtf8) {
    EXPECT_EQ(jsontext::escaped("\"\xB0"
                                "C\""),
              "\\\"\xC2\xB0"
              "C\\\"");
    EXPECT_EQ(jsontext::escaped("\xC2\xB0"
                                "C"),
              "\xC2\xB0"
              "C");
}
