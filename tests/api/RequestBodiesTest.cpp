#include "api/RequestBodies.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace restapi;

namespace {

Json::Value json(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(RequestBodies, SettingsMustBeOneJsonObject) {
    struct Case {
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"a": 1})", true},
        {"{}", true},
        {" {\"a\": [1, {\"b\": null}]} \n", true},
        {"// a comment\n{\"a\": 1}", true},
        {"[]", false},
        {"[{\"a\": 1}]", false},
        {"42", false},
        {"\"text\"", false},
        {"null", false},
        {"true", false},
        {"", false},
        {"   ", false},
        {"{", false},
        {"{\"a\": }", false},
        {"{\"a\": 1} trailing", false},
        {"{\"a\": 1}{\"b\": 2}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseSettingsBody(c.body).has_value(), c.accepted) << "'" << c.body << "'";
    }
}

TEST(RequestBodies, DescriptionMayBeAnyJsonText) {
    EXPECT_TRUE(parseDescriptionBody(R"({"channels": []})").has_value());
    EXPECT_TRUE(parseDescriptionBody("[1, 2]").has_value());
    EXPECT_FALSE(parseDescriptionBody("not json").has_value());
    EXPECT_FALSE(parseDescriptionBody("").has_value());
}

TEST(RequestBodies, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
    EXPECT_TRUE(parseJsonBody(nested(100)).has_value());
    EXPECT_FALSE(parseJsonBody(nested(100000)).has_value());
    EXPECT_FALSE(parseSettingsBody("{\"a\":" + nested(100000) + "}").has_value());
}

TEST(RequestBodies, LoginAndPasswordMembersThatAreMissingOrNotTextAreEmpty) {
    struct Case {
        const char* body;
        const char* first;
        const char* second;
    };
    const Case logins[] = {
        {R"({"username": "u", "password": "p"})", "u", "p"},
        {R"({"username": "u"})", "u", ""},
        {R"({"username": 5, "password": ["p"]})", "", ""},
        {R"(["u", "p"])", "", ""},
        {"garbage", "", ""},
        {"", "", ""},
    };
    for (const Case& c : logins) {
        const LoginRequest login = parseLoginBody(c.body);
        EXPECT_EQ(login.username, c.first) << c.body;
        EXPECT_EQ(login.password, c.second) << c.body;
    }
    const Case changes[] = {
        {R"({"oldPassword": "o", "newPassword": "n"})", "o", "n"},
        {R"({"newPassword": "n"})", "", "n"},
        {R"({"oldPassword": {"o": 1}, "newPassword": null})", "", ""},
        {"{", "", ""},
    };
    for (const Case& c : changes) {
        const PasswordChangeRequest change = parsePasswordBody(c.body);
        EXPECT_EQ(change.oldPassword, c.first) << c.body;
        EXPECT_EQ(change.newPassword, c.second) << c.body;
    }
}

TEST(RequestBodies, EveryNonEmptySecretIsMaskedAtAnyDepth) {
    const Json::Value stored = json(R"({
        "expert": {"restFullService": {"settingsPassword": "6eb4f3", "restServicePort": 8090}},
        "processing": {"sinks": {"mqttWriter": {"mqttPasswort": "broker-secret",
                                                "mqttUserName": "user"}}},
        "statusMonitor": {"postgres": {"password": "quillmot", "username": "postgres"}},
        "vantrelSources": [{"name": "Press1", "Password": 1234}, {"name": "Press2",
                                                                   "password": ""}],
        "emptyOnes": {"password": "", "PASSWORD": null}
    })");
    const Json::Value masked = maskSecrets(stored);
    EXPECT_EQ(masked["expert"]["restFullService"]["settingsPassword"], "***");
    EXPECT_EQ(masked["expert"]["restFullService"]["restServicePort"], 8090);
    EXPECT_EQ(masked["processing"]["sinks"]["mqttWriter"]["mqttPasswort"], "***");
    EXPECT_EQ(masked["processing"]["sinks"]["mqttWriter"]["mqttUserName"], "user");
    EXPECT_EQ(masked["statusMonitor"]["postgres"]["password"], "***");
    EXPECT_EQ(masked["statusMonitor"]["postgres"]["username"], "postgres");
    EXPECT_EQ(masked["vantrelSources"][0]["Password"], "***");
    EXPECT_EQ(masked["vantrelSources"][1]["password"], "");
    EXPECT_EQ(masked["emptyOnes"]["password"], "");
    EXPECT_TRUE(masked["emptyOnes"]["PASSWORD"].isNull());

    const std::string text = masked.toStyledString();
    for (const char* secret : {"6eb4f3", "broker-secret", "quillmot", "1234"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // What the caller gets back unchanged becomes the stored document again.
    EXPECT_EQ(restoreMaskedSecrets(masked, stored), stored);
}

TEST(RequestBodies, MasksTakeTheStoredValueAndRealValuesReplaceIt) {
    const Json::Value stored = json(R"({
        "a": {"password": "old-a", "other": 1},
        "list": [{"password": "old-0"}, {"password": "old-1"}],
        "b": {"password": "old-b"}
    })");
    const Json::Value posted = json(R"({
        "a": {"password": "***", "other": 2},
        "list": [{"password": "new-0"}, {"password": "***"}, {"password": "***"}],
        "b": {"password": "new-b"},
        "c": {"password": "***"},
        "notSecret": "***"
    })");
    const Json::Value restored = restoreMaskedSecrets(posted, stored);
    EXPECT_EQ(restored["a"]["password"], "old-a");
    EXPECT_EQ(restored["a"]["other"], 2);
    EXPECT_EQ(restored["list"][0]["password"], "new-0");
    EXPECT_EQ(restored["list"][1]["password"], "old-1");
    EXPECT_EQ(restored["list"][2]["password"], "***");  // nothing stored at that position
    EXPECT_EQ(restored["b"]["password"], "new-b");
    EXPECT_EQ(restored["c"]["password"], "***");
    EXPECT_EQ(restored["notSecret"], "***");
}

// An address that carries credentials shows them without the password, and the shown form
// sent back keeps the stored password; a changed address is taken as it comes.
TEST(RequestBodies, PasswordsInAddressesAreMaskedAndRestored) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"opc.tcp://user:s3cr:et@10.0.0.5:4840/path", "opc.tcp://user:***@10.0.0.5:4840/path"},
        {"opc.tcp://user@10.0.0.5:4840", "opc.tcp://user@10.0.0.5:4840"},
        {"opc.tcp://10.0.0.5:4840", "opc.tcp://10.0.0.5:4840"},
        {"tcp://a:b@broker:1883", "tcp://a:***@broker:1883"},
        {"/data/recordings/press1", "/data/recordings/press1"},
        {"opc.tcp://host:4840/x@y", "opc.tcp://host:4840/x@y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restapi::maskAddressPassword(c.address), c.shown) << c.address;
    }
    Json::Value stored;
    stored["vantrelSources"][0]["address"] = "opc.tcp://user:pw@10.0.0.5:4840";
    const Json::Value shown = restapi::maskSecrets(stored);
    EXPECT_EQ(shown["vantrelSources"][0]["address"], "opc.tcp://user:***@10.0.0.5:4840");
    EXPECT_EQ(restapi::restoreMaskedSecrets(shown, stored), stored);
    Json::Value changed = shown;
    changed["vantrelSources"][0]["address"] = "opc.tcp://user:new@10.0.0.6:4840";
    EXPECT_EQ(restapi::restoreMaskedSecrets(changed, stored)["vantrelSources"][0]["address"],
              "opc.tcp://user:new@10.0.0.6:4840");
}
