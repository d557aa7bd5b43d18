// The parts of a request head the API reads itself.
#include "api/RequestHead.h"

#include <gtest/gtest.h>

using namespace restapi;

TEST(RequestHead, TargetsArePercentDecodedAndSplitAtTheQuery) {
    struct Case {
        const char* target;
        std::optional<std::string> path;
        std::string query;
    };
    const Case cases[] = {
        {"/api/status/Self%20diagnosis", "/api/status/Self diagnosis", ""},
        {"/api/logs/getServiceLog?count=5&x=%zz", "/api/logs/getServiceLog", "count=5&x=%zz"},
        {"/a+b", "/a+b", ""},
        {"/%2e%2e/secret", "/../secret", ""},
        {"/bad%2", std::nullopt, ""},
        {"/bad%zz", std::nullopt, ""},
        {"/nul%00", std::nullopt, ""},
        {"http://host/absolute", std::nullopt, ""},
        {"*", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto parsed = parseRequestTarget(c.target);
        ASSERT_EQ(parsed.has_value(), c.path.has_value()) << c.target;
        if (parsed) {
            EXPECT_EQ(parsed->path, *c.path) << c.target;
            EXPECT_EQ(parsed->query, c.query) << c.target;
        }
    }
}

TEST(RequestHead, QueryValuesAndCookies) {
    EXPECT_EQ(queryValue("count=5", "count"), "5");
    EXPECT_EQ(queryValue("a=1&count=1%202&count=9", "count"), "1 2");
    EXPECT_EQ(queryValue("a=1&count", "count"), "");
    EXPECT_EQ(queryValue("a=1+2", "a"), "1 2");
    EXPECT_EQ(queryValue("counter=5", "count"), std::nullopt);
    EXPECT_EQ(queryValue("", "count"), std::nullopt);

    EXPECT_EQ(cookieValue("theme=dark; vantrel_session=abc; other=1", "vantrel_session"), "abc");
    EXPECT_EQ(cookieValue("vantrel_session=abc", "vantrel_session"), "abc");
    EXPECT_EQ(cookieValue("xvantrel_session=abc", "vantrel_session"), "");
    EXPECT_EQ(cookieValue("", "vantrel_session"), "");
}

TEST(RequestHead, OnlyTheOwnOriginOrNoBrowserPageMayChangeState) {
    struct Case {
        const char* origin;
        const char* site;
        const char* host;
        bool tls;
        bool allowed;
    };
    const Case cases[] = {
        {"", "", "127.0.0.1:8090", false, true},  // curl, scripts
        {"http://127.0.0.1:8090", "same-origin", "127.0.0.1:8090", false, true},
        {"HTTP://Gateway:8090", "", "gateway:8090", false, true},
        {"", "none", "127.0.0.1:8090", false, true},  // typed into the address bar
        {"https://gw:8090", "", "gw:8090", true, true},
        {"http://gw:8090", "", "gw:8090", true, false},              // scheme differs
        {"http://127.0.0.1:1", "", "127.0.0.1:8090", false, false},  // another port, same site
        {"", "same-site", "127.0.0.1:8090", false, false},
        {"", "cross-site", "127.0.0.1:8090", false, false},
        {"http://127.0.0.1:8090", "cross-site", "127.0.0.1:8090", false, false},
        {"null", "", "127.0.0.1:8090", false, false},
        {"http://evil.example", "", "", false, false},
        {"http://a b", "", "a b", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSameOriginRequest(c.origin, c.site, c.host, c.tls), c.allowed)
            << c.origin << " / " << c.site << " / " << c.host;
    }
}

TEST(RequestHead, JsonContentTypes) {
    for (const char* type : {"application/json", "Application/JSON",
                             "application/json; charset=utf-8", " application/json "}) {
        EXPECT_TRUE(isJsonContentType(type)) << type;
    }
    for (const char* type : {"", "text/plain", "application/x-www-form-urlencoded",
                             "multipart/form-data", "application/jsonp", "text/json"}) {
        EXPECT_FALSE(isJsonContentType(type)) << type;
    }
}
