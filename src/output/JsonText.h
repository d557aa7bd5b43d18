#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text pieces of the MQTT messages: the two number formats and JSON string escaping. The
// numbers come out exactly as printf writes them ("%.17g" and "%f"), NaN and infinities
// included, but without a locale and without allocating.
namespace jsontext {

// Enough room for any double in "%.17g": sign, 17 digits, point and a three-digit exponent.
constexpr std::size_t G17_MAX_CHARS = 32;
// Enough room for any double in "%f": DBL_MAX has 309 integer digits, plus sign and decimals.
constexpr std::size_t FIXED6_MAX_CHARS = 320;

// Write the value into [first, last) and return the end of the text. The range must hold
// G17_MAX_CHARS or FIXED6_MAX_CHARS characters respectively.
char* writeG17(char* first, char* last, double value);
char* writeFixed6(char* first, char* last, double value);

void appendG17(std::string& out, double value);
void appendFixed6(std::string& out, double value);
void appendInt(std::string& out, int64_t value);

// Appends text as the inside of a JSON string: quote and backslash get a backslash, control
// characters below 0x20 become \b, \f, \n, \r, \t or \u00XX. A text that is not valid
// UTF-8 is taken as Windows-1252 and transcoded, so the message stays valid JSON; valid UTF-8
// is copied unchanged.
void appendEscaped(std::string& out, std::string_view text);
// The same for a text known to be valid UTF-8.
void appendEscapedUtf8(std::string& out, std::string_view text);

std::string g17(double value);
std::string fixed6(double value);
std::string escaped(std::string_view text);

}  // namespace jsontext
