#include "api/RequestBodies.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>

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
                                                "mqttKeyPassword": "pem-secret",
                                                "mqttKeyFile": "/etc/vantrel/client.key",
                                                "mqttUserName": "user"}}},
        "statusMonitor": {"postgres": {"password": "quillmot", "username": "postgres"}},
        "vantrelSources": [{"name": "Press1", "Password": 1234},
                           {"name": "Press2", "password": "", "address": "u2:pa/ss@host:4840"}],
        "emptyOnes": {"password": "", "PASSWORD": null}
    })");
    const Json::Value masked = maskSecrets(stored);
    EXPECT_EQ(masked["expert"]["restFullService"]["settingsPassword"], "***");
    EXPECT_EQ(masked["expert"]["restFullService"]["restServicePort"], 8090);
    EXPECT_EQ(masked["processing"]["sinks"]["mqttWriter"]["mqttPasswort"], "***");
    EXPECT_EQ(masked["processing"]["sinks"]["mqttWriter"]["mqttKeyPassword"], "***");
    EXPECT_EQ(masked["processing"]["sinks"]["mqttWriter"]["mqttKeyFile"],
              "/etc/vantrel/client.key");
    EXPECT_EQ(masked["processing"]["sinks"]["mqttWriter"]["mqttUserName"], "user");
    EXPECT_EQ(masked["statusMonitor"]["postgres"]["password"], "***");
    EXPECT_EQ(masked["statusMonitor"]["postgres"]["username"], "postgres");
    EXPECT_EQ(masked["vantrelSources"][0]["Password"], "***");
    EXPECT_EQ(masked["vantrelSources"][1]["password"], "");
    EXPECT_EQ(masked["vantrelSources"][1]["address"], "u2:***@host:4840");
    EXPECT_EQ(masked["emptyOnes"]["password"], "");
    EXPECT_TRUE(masked["emptyOnes"]["PASSWORD"].isNull());

    const std::string text = masked.toStyledString();
    for (const char* secret :
         {"6eb4f3", "broker-secret", "pem-secret", "quillmot", "1234", "pa/ss"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // What the caller gets back unchanged becomes the stored document again.
    EXPECT_EQ(restoreMaskedSecrets(masked, stored).tree, stored);
}

namespace {

// What the settings store holds in the restore cases below.
const char* const STORED = R"({
    "expert": {"restFullService": {"settingsPassword": "hash-1", "restServicePort": 8090}},
    "statusMonitor": {"postgres": {"password": "pg-secret", "host": "db"}},
    "processing": {"sinks": {"mqttWriter": {"mqttAddress": "tcp://mq:br/ok@er@broker:1883",
                                            "mqttPasswort": "mq-secret"}}},
    "vantrelSources": [
        {"name": "Press1", "address": "opc.tcp://op:p1/x@10.0.0.1:4840", "password": "s1"},
        {"name": "Press2", "address": "op:p2@10.0.0.2:4840", "password": "s2"}
    ],
    "list": [{"password": "old-0"}, {"password": "old-1"}],
    "emptySecret": {"password": ""}
})";

void swapSources(Json::Value& tree) {
    std::swap(tree["vantrelSources"][0], tree["vantrelSources"][1]);
}

}  // namespace

// Each case edits what GET /api/getSettings showed and posts it back; the stored tree edited
// the same way is what must be stored, or the mask at refusedAt refuses the whole tree.
TEST(RequestBodies, PostedMasksTakeTheStoredSecretOrRefuseTheTree) {
    using Edit = std::function<void(Json::Value&)>;
    const Edit nothing = [](Json::Value&) {};
    const struct {
        const char* title;
        Edit posted;
        Edit stored;  // the stored tree turned into what must be stored
        const char* refusedAt = nullptr;
    } cases[] = {
        {"shown tree posted back", nothing, nothing},
        {"password member left out",
         [](Json::Value& t) { t["expert"]["restFullService"].removeMember("settingsPassword"); },
         nothing},
        {"object with a secret left out", [](Json::Value& t) { t.removeMember("statusMonitor"); },
         [](Json::Value& t) { t["statusMonitor"]["postgres"].removeMember("host"); }},
        {"real password replaces",
         [](Json::Value& t) { t["expert"]["restFullService"]["settingsPassword"] = "hash-2"; },
         [](Json::Value& t) { t["expert"]["restFullService"]["settingsPassword"] = "hash-2"; }},
        {"reordered sources keep each its own secrets", swapSources, swapSources},
        {"source left out keeps nothing of it",
         [](Json::Value& t) { t["vantrelSources"].resize(1); },
         [](Json::Value& t) { t["vantrelSources"].resize(1); }},
        {"password left out of a reordered source",
         [](Json::Value& t) {
             swapSources(t);
             t["vantrelSources"][0].removeMember("password");
         },
         swapSources},
        {"renamed source keeps no mask",
         [](Json::Value& t) { t["vantrelSources"][1]["name"] = "Press9"; }, nothing,
         "vantrelSources[1].address"},
        {"new source with a mask",
         [](Json::Value& t) {
             Json::Value added;
             added["name"] = "Press3";
             added["password"] = "***";
             t["vantrelSources"].append(added);
         },
         nothing, "vantrelSources[2].password"},
        {"new source with real secrets",
         [](Json::Value& t) {
             Json::Value added;
             added["name"] = "Press3";
             added["address"] = "opc.tcp://op:n3w@10.0.0.3:4840";
             t["vantrelSources"].append(added);
         },
         [](Json::Value& t) {
             Json::Value added;
             added["name"] = "Press3";
             added["address"] = "opc.tcp://op:n3w@10.0.0.3:4840";
             t["vantrelSources"].append(added);
         }},
        {"masked address sent to another host",
         [](Json::Value& t) {
             t["vantrelSources"][0]["address"] = "opc.tcp://op:***@10.0.0.9:4840";
         },
         nothing, "vantrelSources[0].address"},
        {"address with a new password",
         [](Json::Value& t) {
             t["vantrelSources"][0]["address"] = "opc.tcp://op:n3w@10.0.0.9:4840";
         },
         [](Json::Value& t) {
             t["vantrelSources"][0]["address"] = "opc.tcp://op:n3w@10.0.0.9:4840";
         }},
        {"entries without a name match by position",
         [](Json::Value& t) { t["list"][0]["password"] = "new-0"; },
         [](Json::Value& t) { t["list"][0]["password"] = "new-0"; }},
        {"entry without a name past the stored ones",
         [](Json::Value& t) { t["list"].append(t["list"][0]); }, nothing, "list[2].password"},
        {"mask where an empty secret is stored",
         [](Json::Value& t) { t["emptySecret"]["password"] = "***"; }, nothing,
         "emptySecret.password"},
        {"mask text in a member that holds no secret",
         [](Json::Value& t) { t["expert"]["note"] = "***"; },
         [](Json::Value& t) { t["expert"]["note"] = "***"; }},
    };
    const Json::Value stored = json(STORED);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Json::Value posted = maskSecrets(stored);
        c.posted(posted);
        const RestoredSecrets restored = restoreMaskedSecrets(posted, stored);
        if (c.refusedAt != nullptr) {
            EXPECT_FALSE(restored.tree.has_value());
            EXPECT_EQ(restored.error, std::string("The masked secret at ") + c.refusedAt +
                                          " has no stored value to keep; send the secret itself.");
        } else {
            Json::Value expected = stored;
            c.stored(expected);
            EXPECT_EQ(restored.tree, expected);
            EXPECT_EQ(restored.error, "");
        }
    }
}
