// Shared helpers: error texts, strings, encodings, listings and FTP ports.
#include "runtime/misc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "runtime/misc_texts.h"

namespace {

TEST(WsaStrerror, TableCoversEveryNumberButTheGaps) {
    const std::set<int> gaps = {41, 48, 50, 55, 58, 59, 68, 69, 73, 109, 118, 119};
    EXPECT_EQ(std::size(misc_texts::kErrnoTexts), 117u);
    for (int code = 1; code <= 129; ++code) {
        std::string text = wsa_strerror(code);
        if (gaps.count(code)) {
            EXPECT_EQ(text, "OK") << code;
        } else {
            EXPECT_NE(text, "OK") << code;
            EXPECT_NE(text.find(": "), std::string::npos) << code;
        }
    }
    EXPECT_STREQ(wsa_strerror(0), "");
    EXPECT_STREQ(wsa_strerror(-3), "OK");
    EXPECT_STREQ(wsa_strerror(130), "OK");
}

TEST(WsaStrerror, QuotedEntries) {
    EXPECT_STREQ(wsa_strerror(EAGAIN), "EAGAIN: Resource temporarily unavailable");
    EXPECT_STREQ(wsa_strerror(EPIPE), "EPIPE: Broken pipe");
    EXPECT_STREQ(wsa_strerror(ECONNRESET), "ECONNRESET: Connection reset");
    EXPECT_STREQ(wsa_strerror(ETIMEDOUT), "ETIMEDOUT: Connection timed out");
    EXPECT_STREQ(wsa_strerror(EINPROGRESS), "EINPROGRESS: Operation in progress");
    EXPECT_STREQ(wsa_strerror(EINTR), "EINTR: Interrupted function call .");
    EXPECT_EQ(std::string(wsa_strerror(35)).rfind("EDEADLOCK: ", 0), 0u);
    EXPECT_EQ(std::string(wsa_strerror(129)).rfind("EKEYREJECTED: ", 0), 0u);
}

TEST(BoundedStrings, CopyAndAppend) {
    char buf[8];
    EXPECT_EQ(s_strncpy(buf, "abcdefghij", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(s_strncpy(buf, "abc", 1), 0u);
    EXPECT_STREQ(buf, "");
    s_strncpy(buf, "abc", sizeof buf);
    EXPECT_EQ(s_strncat(buf, "defgh", sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    std::memcpy(buf, "abcdefg", 8);
    EXPECT_EQ(s_strncat(buf, "x", 4), 3u);  // an existing text longer than size is cut
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(s_strnlen(nullptr, 5), 0u);
    EXPECT_EQ(s_strnlen("abcdef", 4), 4u);
}

TEST(StringBreak, RunsSplitAndEmptyPiecesDrop) {
    struct Case {
        const char* text;
        char ch;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", ',', {"a", "b"}},
        {",", ',', {""}},
        {"", ',', {""}},
        {",,,", ',', {""}},
        {"/usr/local/", '/', {"usr", "local"}},
        {"one", ',', {"one"}},
    };
    for (const auto& c : cases) EXPECT_EQ(string_break(c.text, c.ch), c.pieces) << c.text;
}

TEST(Strings, CaseSearchAndPredicates) {
    EXPECT_EQ(s_strcasestr("Hello World", "WORLD"), 6u);
    EXPECT_EQ(s_strcasestr("abc", ""), 0u);
    EXPECT_FALSE(s_strcasestr("abc", "abcd"));
    EXPECT_FALSE(s_strcasestr("abc", "x"));

    for (const char* ip : {"1.2.3.4", "999.999.999.999", "..."}) EXPECT_TRUE(isip(ip)) << ip;
    for (const char* ip : {"1.2.3", "1.2.3.4a", "", "1.2.3.4.5"}) EXPECT_FALSE(isip(ip)) << ip;

    EXPECT_TRUE(isempty("  \t\r\n", 100));
    EXPECT_TRUE(isempty("   x", 3));
    EXPECT_FALSE(isempty("   x", 4));

    std::string s = "MiXeD 1";
    string_tolower(s);
    EXPECT_EQ(s, "mixed 1");
}

TEST(StringToHtml, FlagsAndLineBreaks) {
    EXPECT_EQ(string_to_html("<a href=\"x\">&'</a>", 0),
              "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(string_to_html("a b\nc", 0), "a b\nc");
    EXPECT_EQ(string_to_html("a b\nc", HTML_NEWLINE_BR), "a b<br>c");
    EXPECT_EQ(string_to_html("a b\nc", HTML_NEWLINE_BR | HTML_BLANK_NBSP), "a&nbsp;b<br>c");
    EXPECT_EQ(string_to_html("a.b(c)<", HTML_JS_ESCAPE), "a\\.b\\(c\\)&lt;");
    // Runs without blanks break every 3 characters; the blank starting a run counts.
    EXPECT_EQ(string_to_html("abcdefg", HTML_NEWLINE_BR, 3), "abc<br>def<br>g");
    EXPECT_EQ(string_to_html("ab cdef", HTML_NEWLINE_BR, 3), "ab cd<br>ef");
    EXPECT_EQ(string_to_html("abcdefg", HTML_NEWLINE_BR, 0), "abcdefg");
    EXPECT_EQ(string_to_html("abcdefg", HTML_NEWLINE_BR | HTML_BLANK_NBSP, 3), "abcdefg");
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

TEST(Filesize, Units) {
    EXPECT_EQ(filesize(0), "0.0 B");
    EXPECT_EQ(filesize(1023), "1023.0 B");
    EXPECT_EQ(filesize(1024), "1.0 KB");
    EXPECT_EQ(filesize(1048575), "1024.0 KB");
    EXPECT_EQ(filesize(1048576), "1.0 MB");
    EXPECT_EQ(filesize(1073741824), "1.0 GB");
    EXPECT_EQ(filesize(int64_t{5} << 40), "5120.0 GB");
}

TEST(Arrays, MergeDeleteFind) {
    std::vector<std::string> a = {"x", "y", "x", "z"};
    EXPECT_EQ(array_merge(a, ','), "x,y,x,z");
    EXPECT_EQ(array_delete(a, "x"), 2u);
    EXPECT_EQ(a, (std::vector<std::string>{"y", "z"}));
    EXPECT_TRUE(array_find(a, "z"));
    EXPECT_FALSE(array_find(a, "x"));
    EXPECT_EQ(array_merge({}, ','), "");
}

TEST(TimeHelpers, TimevalTextAndDifference) {
    EXPECT_EQ(timeval_to_string({3723, 450000}), "01:02:03.45");
    EXPECT_EQ(timeval_to_string({0, 0}), "00:00:00.00");
    EXPECT_EQ(timeval_diff_ms({10, 900000}, {12, 100000}), 1200);
    EXPECT_EQ(timeval_diff_ms({12, 0}, {10, 0}), -2000);
    time_t stored = 0;
    time_t now = utc_time(&stored);
    EXPECT_EQ(now, stored);
}

TEST(ModeParse, ListingModes) {
    EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 07755);
    EXPECT_EQ(mode_parse("drwxr-xr-x"), 0755);
    EXPECT_EQ(mode_parse("----------"), 0);
    EXPECT_EQ(mode_parse("-rw-r--r--@"), 0644);
    EXPECT_EQ(mode_parse("-rwxr-xr-"), 0);
}

TEST(FtpPort, CreateAndParse) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1025);
    inet_pton(AF_INET, "10.0.0.1", &address.sin_addr);
    EXPECT_EQ(ftpport_create(address), "10,0,0,1,4,1");

    auto parsed = ftpport_parse("10,0,0,1,4,1");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sin_family, AF_INET);
    EXPECT_EQ(ntohs(parsed->sin_port), 1025);
    EXPECT_EQ(parsed->sin_addr.s_addr, address.sin_addr.s_addr);

    for (const char* bad : {"10,0,0,1,4", "10,0,0,1,4,1,1", "10,0,0,1,4,256", "10,0,0,1,4,x",
                            "10,,0,0,1,4,1", "", "10,0,0,1,4,1,", "-1,0,0,1,4,1"})
        EXPECT_FALSE(ftpport_parse(bad)) << bad;
}

TEST(PathToUrl, AncestorLinks) {
    EXPECT_EQ(path_to_url("/"), "<a href=\"/\">/</a>");
    EXPECT_EQ(path_to_url(""), "<a href=\"/\">/</a>");
    EXPECT_EQ(path_to_url("/pub/linux/"),
              "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/linux/\">linux/</a>");
    // Names from a server never leave the attribute or inject markup.
    EXPECT_EQ(path_to_url("/a\"><b>"),
              "<a href=\"/\">/</a><a href=\"/a&quot;&gt;&lt;b&gt;/\">"
              "a&quot;&gt;&lt;b&gt;/</a>");
}

}  // namespace
