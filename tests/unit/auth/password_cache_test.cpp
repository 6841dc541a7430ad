// Password cache: chains, keyed hashes, per-user bounds and purges, expiry, verification order,
// and the Basic credentials the proxy sends upstream.
#include "auth/password_cache.h"
#include "upstream/parent_login.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "runtime/base64.h"
#include "runtime/options.h"

namespace {

// For a one-byte name b, read as a signed char, the key is (20*b + (b>>4) + (b>>2) + buckets) mod
// buckets.
TEST(PasswordCacheKey, SumsSignedBytesModuloBuckets) {
    // An empty name hashes to bucket 0.
    EXPECT_EQ(password_cache_key(8111, ""), 0U);
    // "a" is 97: 8111 + 1940 + 24 + 6 = 10081; modulo 8111 gives 1970.
    EXPECT_EQ(password_cache_key(8111, "a"), 1970U);
    // A byte above 127 counts as negative: -1 adds 8111 - 20 - 1 - 1 = 8089.
    EXPECT_EQ(password_cache_key(8111, "\xff"), 8089U);
    // With a single bucket every name maps to bucket 0.
    EXPECT_EQ(password_cache_key(1, "anything"), 0U);
}

TEST(PasswordCache, ZeroBucketsStillMakeAUsableTable) {
    // The count is int64_t so that a negative request can be passed. Both zero and negative counts
    // give a one-bucket table that still takes entries and finds them.
    for (int64_t asked : {0, -5}) {
        auto table = password_cache_create(asked);
        ASSERT_EQ(table->buckets.size(), 1U);
        password_cache_insert(*table, "bob", "pw", PasswordStatus::Accepted, 100);
        EXPECT_EQ(password_cache_search(*table, "bob", "pw"), PasswordStatus::Accepted);
    }
}

// The cache keys on the exact pair, so the password and the user name are both compared with their
// case.
TEST(PasswordCache, PairsAreExactAndThePasswordIsNotKept) {
    auto table = password_cache_create(7);
    password_cache_insert(*table, "bob", "secret-pw", PasswordStatus::Accepted, 100);
    password_cache_insert(*table, "bob", "wrong", PasswordStatus::Rejected, 100);
    EXPECT_EQ(password_cache_search(*table, "bob", "secret-pw"), PasswordStatus::Accepted);
    EXPECT_EQ(password_cache_search(*table, "bob", "wrong"), PasswordStatus::Rejected);
    EXPECT_EQ(password_cache_search(*table, "bob", "Secret-pw"), PasswordStatus::None);
    EXPECT_EQ(password_cache_search(*table, "Bob", "secret-pw"), PasswordStatus::None);
    // The user name is part of the hashed text: another user with the same password is a miss.
    EXPECT_EQ(password_cache_search(*table, "bo", "bsecret-pw"), PasswordStatus::None);
    // The first 32 bytes of every stored digest are scanned for the password's text, which must
    // never appear there.
    for (const auto& chain : table->buckets)
        for (const auto& entry : chain)
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(entry.digest.data()), 32)
                          .find("secret"),
                      std::string_view::npos);
    // Each table has its own key: the same pair hashes differently elsewhere.
    auto other = password_cache_create(7);
    password_cache_insert(*other, "bob", "secret-pw", PasswordStatus::Accepted, 100);
    // The same user gives the same bucket in both tables, so the front entries compared here are
    // the two stored digests for the same pair.
    const auto& mine = table->buckets[password_cache_key(7, "bob")].front();
    const auto& theirs = other->buckets[password_cache_key(7, "bob")].front();
    EXPECT_NE(mine.digest, theirs.digest);
}

TEST(PasswordCache, NegativeEntriesAreBoundedPerUser) {
    // A single bucket puts every user in one chain, so the per-user bound is tested with other
    // users' entries sitting beside bob's.
    auto table = password_cache_create(1);
    password_cache_insert(*table, "bob", "right", PasswordStatus::Accepted, 1);
    password_cache_insert(*table, "eve", "x", PasswordStatus::Rejected, 1);
    // The insert times rise from 2 to 21, so "oldest" is well defined for eviction.
    for (int i = 0; i < 20; ++i)
        password_cache_insert(*table, "bob", "guess" + std::to_string(i), PasswordStatus::Rejected,
                              2 + i);
    size_t negative = 0;
    for (const auto& e : table->buckets[0])
        if (e.user == "bob" && e.status == PasswordStatus::Rejected) ++negative;
    EXPECT_EQ(negative, PASSWORD_CACHE_NEGATIVE_MAX);
    // The oldest guesses made room; the positive entry and other users are untouched.
    EXPECT_EQ(password_cache_search(*table, "bob", "guess0"), PasswordStatus::None);
    EXPECT_EQ(password_cache_search(*table, "bob", "guess19"), PasswordStatus::Rejected);
    EXPECT_EQ(password_cache_search(*table, "bob", "right"), PasswordStatus::Accepted);
    EXPECT_EQ(password_cache_search(*table, "eve", "x"), PasswordStatus::Rejected);
}

TEST(PasswordCache, MadeUpUserNamesCannotGrowAChainWithoutBound) {
    // One bucket, one accepted entry and 1000 different users with rejected guesses push the
    // shared chain far past PASSWORD_CACHE_CHAIN_MAX.
    auto table = password_cache_create(1);
    password_cache_insert(*table, "bob", "right", PasswordStatus::Accepted, 1);
    for (int i = 0; i < 1000; ++i)
        password_cache_insert(*table, "user" + std::to_string(i), "x", PasswordStatus::Rejected,
                              2 + i);
    EXPECT_EQ(table->buckets[0].size(), PASSWORD_CACHE_CHAIN_MAX);
    // Negative verdicts go first: the verified user keeps his entry, the newest guess is kept.
    EXPECT_EQ(password_cache_search(*table, "bob", "right"), PasswordStatus::Accepted);
    EXPECT_EQ(password_cache_search(*table, "user999", "x"), PasswordStatus::Rejected);
    EXPECT_EQ(password_cache_search(*table, "user0", "x"), PasswordStatus::None);
}

TEST(PasswordCache, PurgesAndExpiry) {
    auto table = password_cache_create(3);
    password_cache_insert(*table, "bob", "a", PasswordStatus::Accepted, 100);
    password_cache_insert(*table, "bob", "b", PasswordStatus::Rejected, 100);
    password_cache_insert(*table, "ann", "a", PasswordStatus::Accepted, 200);
    // A purge removes only the exact pair and returns the count, so a second purge of the same
    // pair finds nothing.
    EXPECT_EQ(password_cache_purge(*table, "bob", "b"), 1);
    EXPECT_EQ(password_cache_purge(*table, "bob", "b"), 0);
    password_cache_insert(*table, "bob", "c", PasswordStatus::Accepted, 100);
    // Every entry of the user goes, not only the oldest.
    EXPECT_EQ(password_cache_user_remove(*table, "bob"), 2);
    EXPECT_EQ(password_cache_user_remove(*table, "bob"), 0);
    EXPECT_EQ(password_cache_search(*table, "ann", "a"), PasswordStatus::Accepted);
    // An entry goes once its insertion time is not later than now minus the age.
    EXPECT_EQ(password_cache_expire(*table, 600, 799), 0);
    EXPECT_EQ(password_cache_expire(*table, 600, 800), 1);
    EXPECT_EQ(password_cache_search(*table, "ann", "a"), PasswordStatus::None);
}

// The process-wide table and the order of verification (nothing here reaches PAM).
TEST(BasicVerify, LengthsSsoAndCache) {
    // Sets up the process-wide table that update_password_cache, basic_credentials_verify and
    // password_cache_flush_user all use.
    password_cache_init();
    auto c = connection_new();
    c->ip = "127.0.0.1";
    std::string long_name(511, 'u');
    std::string just_fits(510, 'u');
    update_password_cache(just_fits, "pw", PasswordStatus::Accepted);
    // A 510-character name is accepted from the cache.
    EXPECT_TRUE(basic_credentials_verify(*c, just_fits, "pw"));
    update_password_cache(long_name, "pw", PasswordStatus::Accepted);
    // At 511 characters the name is refused even though its pair is cached as Accepted, so the
    // length check decides before the cache does.
    EXPECT_FALSE(basic_credentials_verify(*c, long_name, "pw"));
    // An empty user or an empty password is refused outright.
    EXPECT_FALSE(basic_credentials_verify(*c, "", "pw"));
    EXPECT_FALSE(basic_credentials_verify(*c, "vera", ""));

    update_password_cache("vera", "bad", PasswordStatus::Rejected);
    // A cached rejection refuses the pair.
    EXPECT_FALSE(basic_credentials_verify(*c, "vera", "bad"));

    // A connection logged in by NTLM or Negotiate vouches for its own user only.
    c->sso_state = SsoState::LoggedIn;
    c->sso_user = "carol";
    // With SSO logged in, the connection's own user passes with any password, and any other name
    // falls to the usual checks.
    EXPECT_TRUE(basic_credentials_verify(*c, "carol", "anything"));
    EXPECT_FALSE(basic_credentials_verify(*c, "dave", "anything"));
    // The flushes return 1 each and clear what this test put in the shared table.
    EXPECT_EQ(password_cache_flush_user(just_fits), 1);
    EXPECT_EQ(password_cache_flush_user("vera"), 1);
}

TEST(UpstreamBasic, CredentialsText) {
    // The result is "Basic " followed by the base64 form of the pair as the Basic scheme joins it.
    EXPECT_EQ(basic_credentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // An empty pair still produces a non-empty token after "Basic ".
    EXPECT_EQ(basic_credentials("", ""), "Basic Og==");
}

/// A connection whose server socket is one end of a socketpair.
struct ServerPair {
    // Each pair has its own connection, so tests do not share transaction state.
    std::unique_ptr<ClientConnection> connection = connection_new();
    int far = -1;
    ServerPair() {
        int fds[2];
        // fds[0] becomes the connection's server socket, and fds[1] stays here as the far end that
        // the destructor closes.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection->server = std::make_unique<Socket>(fds[0]);
        far = fds[1];
        // The functions under test need a parsed request on the transaction to write their answer
        // for.
        connection->txn.request =
            http_header_parse_request("GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n");
    }
    ~ServerPair() { close(far); }
    std::string received() {
        // Writes may be buffered, so the socket is flushed before the far end reads. The single
        // read blocks until data arrives, so call this only after something was sent.
        connection->server->flush();
        char buffer[4096];
        ssize_t n = read(far, buffer, sizeof buffer);
        // A failed or empty read gives an empty string, which the find calls then report as a
        // miss.
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    void challenge(const std::string& value) {
        connection->txn.response = http_header_parse_response(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + value +
            "\r\nContent-Length: 0\r\n\r\n");
        // An ASSERT inside this helper returns only from challenge, not from the calling test.
        ASSERT_TRUE(connection->txn.response);
    }
};

TEST(UpstreamBasic, ParentChallengeIsAnsweredOnlyForBasic) {
    ServerPair lower_basic;
    lower_basic.connection->txn.proxy_user = "up";
    lower_basic.connection->txn.proxy_password = "stream";
    // The scheme is lower-case here, so answering it shows that the scheme name is compared
    // ignoring case.
    lower_basic.challenge("basic realm=\"parent\"");
    EXPECT_EQ(proxy_authenticate(*lower_basic.connection), ChallengeAnswer::Sent);
    std::string sent = lower_basic.received();
    EXPECT_NE(sent.find("Proxy-Authorization: " + basic_credentials("up", "stream")),
              std::string::npos)
        << sent;
    // The credentials go out on the server socket, and proxy_authorization is left empty
    // afterwards.
    EXPECT_TRUE(lower_basic.connection->txn.proxy_authorization.empty());

    // NTLM in either case and Digest are not answered; the challenge is passed on.
    for (const char* value : {"ntlm", "NTLM", "Digest realm=\"x\""}) {
        ServerPair other;
        other.challenge(value);
        EXPECT_EQ(proxy_authenticate(*other.connection), ChallengeAnswer::PassOn) << value;
    }
}

TEST(UpstreamBasic, UrlCredentialsGoOnceToTheServer) {
    ServerPair pair;
    pair.connection->txn.request->user = "u";
    // A password that contains a colon is passed through to basic_credentials unchanged.
    pair.connection->txn.request->password = "p:w";
    EXPECT_TRUE(authenicate_basic_response(*pair.connection));
    EXPECT_NE(pair.received().find("Authorization: " + basic_credentials("u", "p:w")),
              std::string::npos);
    // After sending, the request's authorization field is left empty, so the credentials go to the
    // server only once.
    EXPECT_TRUE(pair.connection->txn.request->authorization.empty());
}

}  // namespace
