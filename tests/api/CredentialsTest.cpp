#include "api/Credentials.h"

#include <gtest/gtest.h>

using restapi::hashAndSalt;
using restapi::parseBasicAuthorization;
using restapi::verifyPassword;

namespace {

constexpr const char* SALT = "PEPRQ#mornvilax7";
// SHA-256 of "gravel6093#" followed by the salt, computed independently.
constexpr const char* DEFAULT_HASH =
    "6eb4f3d6975d20bad0268a1e0c65c4d218ff0ffcce5dfab9efc376610bc522e3";

}  // namespace

TEST(Credentials, HashIsThePasswordFollowedByTheSaltInLowerCaseHex) {
    EXPECT_EQ(hashAndSalt("gravel6093#", SALT), DEFAULT_HASH);
}

TEST(Credentials, OnlyTheExactPasswordVerifies) {
    struct Case {
        const char* password;
        const char* hash;
        bool verifies;
    };
    const std::string upper = [] {
        std::string text = DEFAULT_HASH;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    const Case cases[] = {
        {"gravel6093#", DEFAULT_HASH, true},
        {"gravel6093", DEFAULT_HASH, false},
        {"gravel6093# ", DEFAULT_HASH, false},
        {"", DEFAULT_HASH, false},
        {"gravel6093#", upper.c_str(), false},
        {"gravel6093#", "6eb4f3d6975d20bad0268a1e0c65c4d2", false},  // a prefix of the hash
        {"gravel6093#", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verifyPassword(c.password, SALT, c.hash), c.verifies)
            << "'" << c.password << "' against '" << c.hash << "'";
    }
}

TEST(Credentials, BasicAuthorizationHeaders) {
    struct Case {
        const char* header;
        bool parses;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"Basic a2VscG1hcnJvdzpncmF2ZWw2MDkzIw==", true, "kelpmarrow", "gravel6093#"},
        {"basic a2VscG1hcnJvdzpncmF2ZWw2MDkzIw==", true, "kelpmarrow", "gravel6093#"},
        {"Basic   YWI6Yw==  ", true, "ab", "c"},
        {"Basic YTpiOmM=", true, "a", "b:c"},  // the first colon separates
        {"Basic dXNlcjo=", true, "user", ""},
        {"Basic OnB3", true, "", "pw"},
        {"Basic bm9jb2xvbg==", false, "", ""},  // no colon
        {"Basic ", false, "", ""},
        {"Basic", false, "", ""},
        {"Bearer YWI6Yw==", false, "", ""},
        {"BasicYWI6Yw==", false, "", ""},
        {"Basic YWI6Yw=", false, "", ""},   // not a whole group
        {"Basic YW=6Yw==", false, "", ""},  // padding inside
        {"Basic YWI6Y*==", false, "", ""},  // not base64
        {"Basic YWI6Yw===", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto credentials = parseBasicAuthorization(c.header);
        ASSERT_EQ(credentials.has_value(), c.parses) << "'" << c.header << "'";
        if (credentials) {
            EXPECT_EQ(credentials->user, c.user) << c.header;
            EXPECT_EQ(credentials->password, c.password) << c.header;
        }
    }
}
