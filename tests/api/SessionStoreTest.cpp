/*
 * Tests a bounded store of login sessions. open issues random lowercase hex tokens, and use both
 * checks a token and restarts its idle timer. When the store is full, opening one more session
 * evicts the least recently used. clear and a changed credential tag from bindTo end every
 * session. The fixture's clock reads a member the test advances by hand, so expiry and recency are
 * exact.
 */
#include "api/SessionStore.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

namespace {

// A store on a clock that moves only when the test moves it.
class SessionStoreTest : public testing::Test {
  protected:
    // Adding to this field ages every session at once, because the store's clock returns it.
    std::chrono::steady_clock::time_point now{};
    // Sessions end after 30 minutes without use.
    SessionStore store{30min, [this] { return now; }};
};

}  // namespace

TEST_F(SessionStoreTest, TokensAreLongRandomHexAndOnlyIssuedOnesAreAccepted) {
    std::set<std::string> tokens;
    for (int i = 0; i < 20; ++i) {
        const std::string token = store.open();
        // Each of the TOKEN_BYTES random bytes becomes two hex digits.
        ASSERT_EQ(token.size(), 2 * SessionStore::TOKEN_BYTES);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 20u);
    for (const auto& token : tokens) {
        EXPECT_TRUE(store.use(token));
    }
    std::string forged = *tokens.begin();
    // Changing one character gives a token of the right length and form that was never issued.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_FALSE(store.use(forged));
    EXPECT_FALSE(store.use(""));
}

TEST_F(SessionStoreTest, ASessionEndsAfterTheIdleLimitWithoutUse) {
    const std::string token = store.open();
    now += 29min;
    EXPECT_TRUE(store.use(token));  // counts as use: the limit starts again
    now += 29min;
    EXPECT_TRUE(store.use(token));
    // Thirty minutes after the last use, at 58 minutes, the session has reached the limit and is
    // refused.
    now += 30min;
    EXPECT_FALSE(store.use(token));
    now -= 30min;  // dropped for good, not only out of reach
    EXPECT_FALSE(store.use(token));
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(SessionStoreTest, BeyondTheBoundTheLeastRecentlyUsedSessionMakesRoom) {
    std::vector<std::string> tokens;
    // Opening the sessions one second apart gives each a distinct, ordered last-use time.
    for (size_t i = 0; i < SessionStore::MAX_SESSIONS; ++i) {
        tokens.push_back(store.open());
        now += 1s;
    }
    EXPECT_TRUE(store.use(tokens.front()));  // now the most recently used
    now += 1s;
    // The store is full, so this open evicts the least recently used session, tokens[1], because
    // tokens.front() was just used.
    const std::string extra = store.open();
    EXPECT_EQ(store.size(), SessionStore::MAX_SESSIONS);
    EXPECT_TRUE(store.use(extra));
    EXPECT_TRUE(store.use(tokens.front()));
    EXPECT_FALSE(store.use(tokens[1]));
}

TEST_F(SessionStoreTest, ClearEndsEverySession) {
    const std::string a = store.open();
    const std::string b = store.open();
    store.clear();
    EXPECT_FALSE(store.use(a));
    EXPECT_FALSE(store.use(b));
    EXPECT_TRUE(store.use(store.open()));
}

TEST(SessionStoreBinding, AChangedCredentialTagEndsEverySession) {
    // This store uses the default idle limit and the real clock.
    SessionStore store;
    // Rebinding to the same tag keeps open sessions alive, and a different tag ends every one of
    // them.
    store.bindTo("hash-1");
    const std::string token = store.open();
    store.bindTo("hash-1");
    EXPECT_TRUE(store.use(token));
    store.bindTo("hash-2");
    EXPECT_FALSE(store.use(token));
    const std::string fresh = store.open();
    store.bindTo("hash-2");
    EXPECT_TRUE(store.use(fresh));
}
