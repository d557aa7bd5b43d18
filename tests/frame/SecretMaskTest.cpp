#include "frame/SecretMask.h"

#include <gtest/gtest.h>

#include <string>

TEST(SecretMask, AddressesShowNoPasswordWhateverItHolds) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"opc.tcp://user:password@10.0.0.5:4840", "opc.tcp://user:***@10.0.0.5:4840"},
        {"opc.tcp://user:pa/ss@host:4840", "opc.tcp://user:***@host:4840"},
        {"opc.tcp://user:p@ss@host:4840", "opc.tcp://user:***@host:4840"},
        {"opc.tcp://user:p:a:ss@host:4840/path", "opc.tcp://user:***@host:4840/path"},
        {"opc.tcp://user:/@:x@host:4840", "opc.tcp://user:***@host:4840"},
        {"opc.tcp://us er:pw@host:4840", "opc.tcp://us er:***@host:4840"},
        {"opc.tcp://:pw@host:4840", "opc.tcp://:***@host:4840"},
        {"opc.tcp://user:pw@[fe80::1%eth0]:4840", "opc.tcp://user:***@[fe80::1%eth0]:4840"},
        {"tcp://mq:br/ok@er@broker:1883", "tcp://mq:***@broker:1883"},
        // Without a scheme.
        {"u2:pw@host:4840", "u2:***@host:4840"},
        {"u2:pa/ss@host:4840", "u2:***@host:4840"},
        {"u2:p@ss:x@[::1]:4840", "u2:***@[::1]:4840"},
        {"u2:pw with blanks@host", "u2:***@host"},
        // Nothing to hide.
        {"opc.tcp://user:@host:4840", "opc.tcp://user:@host:4840"},
        {"opc.tcp://user@host:4840", "opc.tcp://user@host:4840"},
        {"opc.tcp://10.0.0.5:4840", "opc.tcp://10.0.0.5:4840"},
        {"opc.tcp://[::1]:4840", "opc.tcp://[::1]:4840"},
        {"operator@example.com", "operator@example.com"},
        {"", ""},
        // Plain text that is no address.
        {"Lathe07", "Lathe07"},
        {"/data/recordings/a:b@c", "/data/recordings/a:b@c"},
        {"Time: 12:00 @ home", "Time: 12:00 @ home"},
        {"a sentence: with@host", "a sentence: with@host"},
        {"ratio:3@", "ratio:3@"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secretmask::maskAddressPassword(c.text), c.shown) << c.text;
        // What is shown once stays as it is.
        EXPECT_EQ(secretmask::maskAddressPassword(c.shown), c.shown) << c.text;
    }
}

// The same reading of an address serves the connection: user, password and what is left.
TEST(SecretMask, CredentialsAreSplitAtTheLastAtSign) {
    const auto split = secretmask::splitAddressCredentials("opc.tcp://op@corp:p@/s:s@[::1]:4840/x");
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->scheme, "opc.tcp://");
    EXPECT_EQ(split->user, "op@corp");
    EXPECT_EQ(split->password, "p@/s:s");
    EXPECT_EQ(split->host, "[::1]:4840/x");

    const auto userOnly = secretmask::splitAddressCredentials("opc.tcp://op@host");
    ASSERT_TRUE(userOnly.has_value());
    EXPECT_EQ(userOnly->user, "op");
    EXPECT_FALSE(userOnly->password.has_value());
}

TEST(SecretMask, SecretNamesContainPasswInAnyCase) {
    for (const char* name :
         {"password", "settingsPassword", "mqttPasswort", "mqttKeyPassword", "PASSWD", "Passw"}) {
        EXPECT_TRUE(secretmask::isSecretName(name)) << name;
    }
    for (const char* name : {"", "pass", "address", "mqttUserName", "mqttKeyFile", "pw"}) {
        EXPECT_FALSE(secretmask::isSecretName(name)) << name;
    }
}
