#include "output/JsonText.h"

#include <charconv>

#include "frame/Utf8Text.h"

namespace jsontext {

namespace {

// std::to_chars with a precision is defined as printf's conversion in the C locale, so these
// match "%.17g" and "%f" byte for byte, "nan", "-nan", "inf" and "-inf" included.
constexpr int G17_PRECISION = 17;
constexpr int FIXED_PRECISION = 6;

bool needsEscape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

void appendEscapeOf(std::string& out, char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            static constexpr char HEX[] = "0123456789abcdef";
            const auto code = static_cast<unsigned char>(c);
            const char unicode[] = {'\\', 'u', '0', '0', HEX[code >> 4], HEX[code & 0xF]};
            out.append(unicode, sizeof unicode);
            return;
        }
    }
}

bool hasNonAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

}  // namespace

char* writeG17(char* first, char* last, double value) {
    return std::to_chars(first, last, value, std::chars_format::general, G17_PRECISION).ptr;
}

char* writeFixed6(char* first, char* last, double value) {
    return std::to_chars(first, last, value, std::chars_format::fixed, FIXED_PRECISION).ptr;
}

void appendG17(std::string& out, double value) {
    char buffer[G17_MAX_CHARS];
    out.append(buffer, writeG17(buffer, buffer + sizeof buffer, value));
}

void appendFixed6(std::string& out, double value) {
    char buffer[FIXED6_MAX_CHARS];
    out.append(buffer, writeFixed6(buffer, buffer + sizeof buffer, value));
}

void appendInt(std::string& out, int64_t value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void appendEscaped(std::string& out, std::string_view text) {
    if (hasNonAscii(text) && !utf8text::isValid(text)) {
        appendEscapedUtf8(out, utf8text::fromWindows1252(text));
        return;
    }
    appendEscapedUtf8(out, text);
}

void appendEscapedUtf8(std::string& out, std::string_view text) {
    // Copies the runs between characters that need escaping in one piece each; the usual
    // text has none and is appended at once.
    auto runStart = text.begin();
    for (auto it = text.begin(); it != text.end(); ++it) {
        if (needsEscape(*it)) {
            out.append(runStart, it);
            appendEscapeOf(out, *it);
            runStart = it + 1;
        }
    }
    out.append(runStart, text.end());
}

std::string g17(double value) {
    std::string text;
    appendG17(text, value);
    return text;
}

std::string fixed6(double value) {
    std::string text;
    appendFixed6(text, value);
    return text;
}

std::string escaped(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    appendEscaped(result, text);
    return result;
}

}  // namespace jsontext
