#pragma once

#include <string>
#include <string_view>

// Text from outside (recordings exported by Windows tools above all) is not always UTF-8. The
// service keeps every text it passes on in UTF-8: a text that is valid UTF-8 stays byte for
// byte, any other is taken as Windows-1252 and transcoded.
namespace utf8text {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValid(std::string_view text);

// Every byte as a Windows-1252 character; the five bytes that code page leaves undefined
// become the C1 control characters of the same value.
std::string fromWindows1252(std::string_view text);

// The text itself when it is valid UTF-8, otherwise its Windows-1252 reading.
std::string toUtf8(std::string_view text);

// In place; true when the text was changed.
bool makeUtf8(std::string& text);

}  // namespace utf8text
