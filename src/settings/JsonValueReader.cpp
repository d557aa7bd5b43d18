/*
 * Converts JsonCpp values into the typed results the settings store asks for, giving an empty
 * optional when a value does not fit. Each reader takes the native JSON type when it matches and
 * otherwise falls back to the value's text, which scalarText builds with real numbers in their
 * shortest round-trip form.
 */
#include "settings/JsonValueReader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace jsonvalue {

namespace {

// Null counts as not scalar, so a missing member gives an empty optional.
bool isScalar(const Json::Value& value) {
    return !value.isNull() && !value.isArray() && !value.isObject();
}

}  // namespace

std::string scalarText(const Json::Value& value) {
    if (value.type() == Json::realValue) {
        // The shortest text that reads back to the same number: 12.7, not 12.699999999999999.
        char text[64];
        const auto result = std::to_chars(text, text + sizeof(text), value.asDouble());
        if (result.ec == std::errc()) {
            std::string shortest(text, result.ptr);
            // An integral value keeps the mark of a real number, as JsonCpp writes it: 42.0.
            if (shortest.find_first_of(".eEni") == std::string::npos) {
                shortest += ".0";
            }
            return shortest;
        }
    }
    return value.asString();
}

std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // Example: "a..b." yields "a", "", "b". The loop stops once start reaches the end, so an empty
    // key gives no parts.
    while (start < key.size()) {
        const auto dot = key.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(key.substr(start));
            break;
        }
        parts.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

std::optional<bool> readBool(const Json::Value& value) {
    if (value.isBool()) {
        return value.asBool();
    }
    if (!isScalar(value)) {
        return std::nullopt;
    }
    return scalarText(value) == "true";
}

std::optional<int> readInt(const Json::Value& value) {
    if (value.isInt()) {
        return value.asInt();
    }
    if (!isScalar(value)) {
        return std::nullopt;
    }
    if (value.isDouble()) {
        const double d = value.asDouble();
        // Example: 3.0 becomes 3. A value of 3.5 or one beyond int's range skips this and goes
        // through the text below.
        if (std::isfinite(d) && d == std::trunc(d) && d >= std::numeric_limits<int>::min() &&
            d <= std::numeric_limits<int>::max()) {
            return static_cast<int>(d);
        }
    }
    try {
        return std::stoi(value.asString());
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

std::optional<float> readFloat(const Json::Value& value) {
    if (value.isNumeric() && !value.isBool()) {
        return value.asFloat();
    }
    if (!value.isString()) {
        return std::nullopt;
    }
    try {
        return std::stof(value.asString());
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> readString(const Json::Value& value) {
    if (!isScalar(value)) {
        return std::nullopt;
    }
    return scalarText(value);
}

}  // namespace jsonvalue
