#include "acquisition/OpcSecurityChoice.h"

#include <gtest/gtest.h>

#include "opcua/SecurityPolicy.h"

namespace {

TEST(OpcSecurityChoiceTest, ModeAndPolicyFromTheSettings) {
    struct Case {
        std::string mode;
        std::string policy;
        opcua::MessageSecurityMode expectedMode;
        const char* expectedPolicy;  // null: the most secure the server offers
        bool usable;
    };
    using Mode = opcua::MessageSecurityMode;
    const Case cases[] = {
        {"", "", Mode::None, nullptr, true},
        {"SignAndEncrypt", "", Mode::SignAndEncrypt, nullptr, true},
        {"Sign", "Aes256_Sha256_RsaPss", Mode::Sign, "Aes256_Sha256_RsaPss", true},
        {"None", "None", Mode::None, "None", true},
        {"Encrypt", "", Mode::None, nullptr, false},
        {"Sign", "Basic128Rsa15", Mode::Sign, nullptr, false},
        {"Sign", "None", Mode::Sign, "None", false},  // a secured mode needs a secured policy
        {"None", "Basic256Sha256", Mode::None, "Basic256Sha256", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + "/" + c.policy);
        const OpcSecurityChoice choice = OpcSecurityChoice::fromSettings(c.mode, c.policy);
        EXPECT_EQ(choice.error.empty(), c.usable) << choice.error;
        EXPECT_EQ(choice.requirement.mode, c.expectedMode);
        if (c.usable || c.expectedPolicy != nullptr) {
            ASSERT_EQ(choice.requirement.policy == nullptr, c.expectedPolicy == nullptr);
            if (c.expectedPolicy != nullptr) {
                EXPECT_EQ(std::string(choice.requirement.policy->name), c.expectedPolicy);
            }
        }
    }
}

}  // namespace
