#include "settings/JsonValueReader.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace jsonvalue {

namespace {

bool isScalar(const Json::Value& value) {
    return !value.isNull() && !value.isArray() && !value.isObject();
}

}  // namespace

std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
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
    return value.asString() == "true";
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
    return value.asString();
}

}  // namespace jsonvalue
