// Logins to the web interface: random tokens bound to the credentials, renewed by use, ended by
// time or logout.
#include "web/session.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// All fifty tokens made from the same credentials must differ, and each must be 64 lowercase hex
// digits with no trace of the password. renew needs the exact token together with the same user
// and password that created it.
TEST(Sessions, TokenIsRandomAndBoundToItsCredentials) {
    SessionTable table;
    std::set<std::string> tokens;
    for (int i = 0; i < 50; ++i) tokens.insert(table.create("admin", "pw", 1000));
    EXPECT_EQ(tokens.size(), 50u);
    const std::string token = *tokens.begin();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(token.find("pw"), std::string::npos);
    EXPECT_TRUE(table.renew(token, "admin", "pw", 1001));
    EXPECT_FALSE(table.renew(token, "admin", "changed", 1001));
    EXPECT_FALSE(table.renew(token, "other", "pw", 1001));
    std::string near = token;
    // Swapping the last digit between '0' and '1' makes a token that differs from the real one in
    // exactly one character.
    near.back() = near.back() == '0' ? '1' : '0';
    EXPECT_FALSE(table.renew(near, "admin", "pw", 1001));
    EXPECT_FALSE(table.renew("", "admin", "pw", 1001));
}

// The hour counts from the last successful renew. With L as kLifetime, renewing at 1000+L-1 and
// then at 1000+2L-2 works because each call comes within L of the one before. At 1000+4L more than
// L has passed, so renew fails.
TEST(Sessions, ExpireAnHourAfterTheLastPageAndEndAtLogout) {
    SessionTable table;
    std::string token = table.create("admin", "pw", 1000);
    // Each page renews the hour.
    EXPECT_TRUE(table.renew(token, "admin", "pw", 1000 + SessionTable::kLifetime - 1));
    EXPECT_TRUE(table.renew(token, "admin", "pw", 1000 + 2 * SessionTable::kLifetime - 2));
    EXPECT_FALSE(table.renew(token, "admin", "pw", 1000 + 4 * SessionTable::kLifetime));
    std::string other = table.create("admin", "pw", 5000);
    table.end(other);
    EXPECT_FALSE(table.renew(other, "admin", "pw", 5001));
}

// Creating past kMaxSessions keeps the table at the cap. The first token, created earliest, is the
// one that no longer renews.
TEST(Sessions, TableIsBounded) {
    SessionTable table;
    std::string first = table.create("a", "b", 100);
    for (size_t i = 0; i < SessionTable::kMaxSessions + 10; ++i) table.create("a", "b", 200);
    EXPECT_EQ(table.size(), SessionTable::kMaxSessions);
    EXPECT_FALSE(table.renew(first, "a", "b", 201));
}

}  // namespace
