#include "settings/JsonValueReader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

}  // namespace

TEST(JsonValueReader, SplitKey) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(jsonvalue::splitKey("a.b.c"), (Parts{"a", "b", "c"}));
    EXPECT_EQ(jsonvalue::splitKey("a..b"), (Parts{"a", "", "b"}));
    EXPECT_EQ(jsonvalue::splitKey("a.b."), (Parts{"a", "b"}));
    EXPECT_EQ(jsonvalue::splitKey("single"), (Parts{"single"}));
    EXPECT_EQ(jsonvalue::splitKey(""), (Parts{}));
}

TEST(JsonValueReader, Conversions) {
    struct Case {
        const char* json;
        std::optional<bool> asBool;
        std::optional<int> asInt;
        std::optional<float> asFloat;
        std::optional<std::string> asString;
    };
    const Case cases[] = {
        {"true", true, std::nullopt, std::nullopt, "true"},
        {"false", false, std::nullopt, std::nullopt, "false"},
        {"\"true\"", true, std::nullopt, std::nullopt, "true"},
        {"\"yes\"", false, std::nullopt, std::nullopt, "yes"},
        {"1", false, 1, 1.0f, "1"},
        {"\"1\"", false, 1, 1.0f, "1"},
        {"42.0", false, 42, 42.0f, "42.0"},
        {"12.7", false, 12, 12.7f, "12.7"},
        {"0.1", false, 0, 0.1f, "0.1"},
        {"-7", false, -7, -7.0f, "-7"},
        {"\"12abc\"", false, 12, 12.0f, "12abc"},
        {"\"abc\"", false, std::nullopt, std::nullopt, "abc"},
        {"\"\"", false, std::nullopt, std::nullopt, ""},
        {"\" 2.5 bar\"", false, 2, 2.5f, " 2.5 bar"},
        {"5000000000", false, std::nullopt, 5e9f, "5000000000"},
        {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Json::Value v = parse(c.json);
        EXPECT_EQ(jsonvalue::readBool(v), c.asBool) << c.json;
        EXPECT_EQ(jsonvalue::readInt(v), c.asInt) << c.json;
        EXPECT_EQ(jsonvalue::readFloat(v), c.asFloat) << c.json;
        EXPECT_EQ(jsonvalue::readString(v), c.asString) << c.json;
    }
}
