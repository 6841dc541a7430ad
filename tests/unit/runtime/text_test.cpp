// Text helpers: splitting, case, searching, HTML escaping and byte counts.
#include "runtime/text.h"

#include <gtest/gtest.h>

namespace {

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

    std::string s = "MiXeD 1";
    string_tolower(s);
    EXPECT_EQ(s, "mixed 1");
}

TEST(StringToHtml, EscapesTheMarkupCharacters) {
    EXPECT_EQ(string_to_html("<a href=\"x\">&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(string_to_html("a b\nc"), "a b\nc");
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

}  // namespace
