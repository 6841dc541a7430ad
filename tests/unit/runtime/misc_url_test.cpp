// The URL record's parser and printer, and Base64 coding.
#include <gtest/gtest.h>

#include "runtime/misc.h"

namespace {

struct UrlCase {
    const char* text;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
    const char* user;  // nullptr: none
    const char* password;
};

TEST(UrlParse, WellFormed) {
    const UrlCase cases[] = {
        {"http://www.Example.COM", "http", "www.example.com", 80, "/", nullptr, nullptr},
        {"ftp://joe:secret@ftp.example.com:2121/dir#x", "ftp", "ftp.example.com", 2121, "/dir",
         "joe", "secret"},
        {"https://secure.example.com/a/b", "https", "secure.example.com", 0, "/a/b", nullptr,
         nullptr},
        {"HTTP://h:8080", "http", "h", 8080, "/", nullptr, nullptr},
        {"ftp://h/", "ftp", "h", 21, "/", nullptr, nullptr},
        {"http://:@h/p", "http", "h", 80, "/p", "", ""},
        {"http://u:p:q@h/", "http", "h", 80, "/", "u", "p:q"},
        // A colon in the path belongs to the path.
        {"http://h/a:80/b", "http", "h", 80, "/a:80/b", nullptr, nullptr},
        {"http://h/a b\t#frag", "http", "h", 80, "/ab", nullptr, nullptr},
        {"http://H\x01O st/", "http", "host", 80, "/", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = url_parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->protocol, c.protocol);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->user.has_value(), c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(*url->user, c.user);
            EXPECT_EQ(*url->password, c.password);
        }
    }
}

TEST(UrlParse, Malformed) {
    const std::string long_user(129, 'u');
    const std::string bad[] = {
        "no-colon-here",   "http:/",       "http://h:80x/",  "http://h:/",
        "http://h:65536/", "http://h:-1/", "http://user@h/", "http://" + long_user + ":pw@h/",
    };
    for (const auto& text : bad) EXPECT_FALSE(url_parse(text)) << text;
}

TEST(UrlParse, CredentialLimits) {
    const std::string user(128, 'u');
    const std::string password(300, 'p');
    auto url = url_parse("ftp://" + user + ":" + password + "@h/");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url->user, user);
    EXPECT_EQ(*url->password, std::string(128, 'p'));
}

TEST(UrlHelpers, CreateFixStripPort) {
    Url url;
    url.protocol = "http";
    url.host = "example.com";
    url.port = 80;
    url.path = "/x";
    EXPECT_EQ(url_create(url), "http://example.com:80/x");

    EXPECT_EQ(url_path_fix("/a b#c d"), "/ab");
    EXPECT_EQ(url_path_fix(std::string(3000, 'a')).size(), 2047u);
    std::string s = " a\tb\r\nc\x7f\xff";
    url_strip(s);
    EXPECT_EQ(s, "abc\x7f\xff");

    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(""), 0);
}

TEST(UrlHelpers, PathNormalise) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/secret/", "/secret/"},
        {"", ""},
        {"/", "/"},
        // Unreserved characters written as escapes, in either case of hexadecimal.
        {"/%73ecret/", "/secret/"},
        {"/%53%45%43%52%45%54", "/SECRET"},
        {"/%7e%2D%2e%5F%41%7a%30", "/~-._Az0"},
        // Other escapes stay escaped, written in upper case; one pass, as a server decodes.
        {"/a%2fb%3f%20", "/a%2Fb%3F%20"},
        {"/%2573ecret", "/%2573ecret"},
        {"/%00/%0d%0a", "/%00/%0D%0A"},
        {"/%", "/%"},
        {"/%7", "/%7"},
        {"/%zz%4", "/%zz%4"},
        // Repeated slashes.
        {"//secret/", "/secret/"},
        {"/a///b//", "/a/b/"},
        // Dot segments, also when written as escapes.
        {"/./secret/", "/secret/"},
        {"/a/../secret/", "/secret/"},
        {"/a/b/../../secret", "/secret"},
        {"/../../secret", "/secret"},
        {"/%2e%2E/secret", "/secret"},
        {"/a/%2e/b", "/a/b"},
        {"/a/.%2e/secret", "/secret"},
        {"/a/..//secret", "/secret"},
        {"/a/.", "/a/"},
        {"/a/b/..", "/a/"},
        {"/..", "/"},
        {"/.hidden/..x/x..", "/.hidden/..x/x.."},
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
        // The query keeps its slashes and dots; only its escapes are normalised.
        {"/a/../b?x=/../y//z", "/b?x=/../y//z"},
        {"/p?%73=%2f", "/p?s=%2F"},
        {"/a%3Fb/../c", "/c"},
        {"//?", "/?"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_normalise(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripsEveryLength) {
    std::string data;
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 37);
    for (size_t n = 0; n <= data.size(); ++n) {
        std::string encoded = to64frombits(std::string_view(data).substr(0, n));
        std::string decoded;
        ASSERT_EQ(from64tobits(encoded, decoded, 1024), static_cast<int64_t>(n)) << n;
        ASSERT_EQ(decoded, data.substr(0, n));
    }
    EXPECT_EQ(to64frombits("foobar"), "Zm9vYmFy");
    EXPECT_EQ(to64frombits("fo"), "Zm8=");
    EXPECT_EQ(to64frombits("f"), "Zg==");
}

TEST(Base64, DecodingRules) {
    struct Case {
        const char* text;
        int64_t result;
        std::string decoded;
    } cases[] = {
        {"+ Zm9v", 3, "foo"},        // leading "+ " is skipped
        {"\rZm9v", 0, ""},           // a carriage return first gives nothing
        {"Zm9v\r\nZm9v", 3, "foo"},  // the carriage return ends the data
        {"Zg==Zm9v", 1, "f"},        // padding ends the data
        {"", 0, ""},
        {"Zm9", -1, ""},       // short group
        {"Zm9v!!!!", -1, ""},  // outside the alphabet
        {"Z===", -1, ""},      // "=" in the second place
        {"=m9v", -1, ""},      // "=" in the first place
        {"dXNlcjpwYXNz", 9, "user:pass"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(from64tobits(c.text, out, 100), c.result) << c.text;
        EXPECT_EQ(out, c.decoded) << c.text;
    }
}

TEST(Base64, OutputBound) {
    std::string out;
    EXPECT_EQ(from64tobits("Zm9vYmFy", out, 6), 6);
    EXPECT_EQ(from64tobits("Zm9vYmFy", out, 5), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(from64tobits("Zm8=", out, 2), 2);
    EXPECT_EQ(from64tobits("Zm8=", out, 1), -1);
}

}  // namespace
