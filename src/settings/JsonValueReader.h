#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

// Conversions behind the settings store's typed reads. Each returns nothing when the value
// cannot be read as the requested type (the caller then falls back to its default).
namespace jsonvalue {

// Cuts a dotted key at every "."; an empty part between two dots is kept, a trailing dot adds
// nothing.
// The text of a scalar (numbers in their shortest form that reads back to the same value,
// booleans as true or false). Arrays and objects must not be passed.
std::string scalarText(const Json::Value& value);

std::vector<std::string> splitKey(const std::string& key);

// A JSON boolean as it is; any other scalar through its text, where only the words true and
// false count (any other text is false). Arrays and objects cannot be read.
std::optional<bool> readBool(const Json::Value& value);
// An integral number as it is; otherwise the leading decimal digits of the value's text.
std::optional<int> readInt(const Json::Value& value);
// Any number; a string through its leading decimal floating-point number.
std::optional<float> readFloat(const Json::Value& value);
// Any scalar as its text.
std::optional<std::string> readString(const Json::Value& value);

}  // namespace jsonvalue
