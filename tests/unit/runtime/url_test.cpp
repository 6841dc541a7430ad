// URLs: the record's parser and printer, normalised paths, and form encoding.
#include "runtime/url.h"

#include <gtest/gtest.h>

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

TEST(UrlHelpers, HidePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://admin:s3cret@h:8080/c.xml", "http://admin:*@h:8080/c.xml"},
        {"http://admin:p@ss@h/", "http://admin:*@h/"},
        {"http://admin@h/x:y@z", "http://admin@h/x:y@z"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"no scheme:pw@h", "no scheme:pw@h"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url_hide_password(in), out) << in;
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

TEST(UrlEncoding, EncodeAndDecode) {
    EXPECT_EQ(url_encode(" ", 10), "+");
    EXPECT_EQ(url_encode("~", 10), "%7e");
    EXPECT_EQ(url_encode("abc/DEF.123", 100), "abc/DEF.123");
    EXPECT_EQ(url_encode("+,-./=&?\r\n", 100), "+,-./%3d%26%3f%0d%0a");
    EXPECT_EQ(url_encode("\xc3\xa9", 100), "\xc3\xa9");
    EXPECT_EQ(url_encode("abcdef", 3), "abc");

    struct Case {
        const char* text;
        size_t n;
        std::string decoded;
    } cases[] = {
        {"%41%", 100, "A%"},
        {"a+b%2Fc", 100, "a b/c"},
        {"%4", 100, "\x04"},
        {"%4g", 100, std::string("\x04", 1)},
        {"%zzA", 100, std::string("\0A", 2)},
        {"%41", 2, "\x04"},  // never reads past the n characters it was given
        {"%0d%0a", 100, "\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_decode(c.text, c.n), c.decoded) << c.text;
}

}  // namespace
