// Tests of the regular-expression wrapper: length-aware matching, expansion and replacement.
#include "config/regexp.h"

#include <gtest/gtest.h>

#include <map>

#include "net/filebuf.h"

namespace {

using namespace std::string_literals;

// The map is captured by value, so the returned lookup outlives the argument. Names not in the map
// give nullopt.
VariableLookup lookup_of(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// Compiles the pattern with the default substitution flags and runs reg_replace over a Filebuf
// holding the subject. It returns the edited buffer, with the replacement count going through
// count when it is given. If the pattern fails to compile, the test fails and an empty string
// comes back.
std::string replaced(std::string_view subject, std::string_view pattern, std::string_view text,
                     int64_t* count = nullptr, const VariableLookup& variables = {}) {
    RegexPtr expression = reg_sub_compile(pattern, REGEX_SUB_DEFAULT);
    EXPECT_TRUE(expression) << pattern;
    if (!expression) return {};
    Filebuf buffer;
    buffer.add(subject);
    int64_t n = reg_replace(buffer, *expression, text, variables);
    if (count) *count = n;
    return std::string(buffer.view());
}

// The "s" literal keeps the embedded NUL, so the search must go by length to reach "FORBIDDEN"
// after it. The upper-case text still matches the lower-case keyword.
TEST(Regexp, SearchIsLengthAwareAcrossNulBytes) {
    RegexPtr keyword = reg_compile("forbidden", 1);
    ASSERT_TRUE(keyword);
    EXPECT_TRUE(keyword->search("abc\0def FORBIDDEN"s));
    // A view cut before the keyword never sees the bytes after it.
    std::string text = "xx forbidden";
    // substr(0, 5) is "xx fo", which stops short of the keyword.
    EXPECT_FALSE(keyword->search(std::string_view(text).substr(0, 5)));
    EXPECT_FALSE(keyword->search(std::string_view()));
}

// An unbalanced parenthesis and a reversed class range both fail to compile and give an empty
// pointer.
TEST(Regexp, CompileFailureGivesNone) {
    EXPECT_FALSE(reg_compile("(unclosed", 1));
    EXPECT_FALSE(reg_sub_compile("[z-a]", REGEX_SUB_DEFAULT));
}

TEST(Regexp, SubstitutionPatternsAreExtendedAndCaseless) {
    RegexPtr expression = reg_sub_compile("old \\ host  # a comment\n(/.*)", REGEX_SUB_DEFAULT);
    ASSERT_TRUE(expression);
    auto match = reg_sub_exec(*expression, "http://OLD host/a/b");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->start, 7u);
    ASSERT_EQ(match->strings.size(), 2u);
    EXPECT_EQ(match->strings[1], "/a/b");
}

TEST(Regexp, ExpansionTable) {
    RegexPtr expression = reg_sub_compile("(a)(x)?(b)", REGEX_SUB_DEFAULT);
    ASSERT_TRUE(expression);
    auto match = reg_sub_exec(*expression, "zab");
    ASSERT_TRUE(match);
    // EVIL holds "$" and backslash sequences to show that looked-up values are not expanded again.
    auto variables = lookup_of({{"USER", "bob"}, {"EVIL", "$1\\r\\n"}});
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"[$1]", "[a]"},
        {"$0", "ab"},
        {"$2", ""},        // took no part
        {"$9", ""},        // not in the pattern
        {"$$", "$"},       // a dollar
        {"end$", "end$"},  // a dollar at the end
        {"\\r\\n\\t\\\\", "\r\n\t\\"},
        {"\\a\\e\\f\\q", "\a\x1b\fq"},
        {"cut\\", "cut"},  // a backslash at the end ends the output
        {"@USER@", "bob"},
        {"a@@b", "a@b"},
        {"@UNSET@x", "x"},
        {"mail@", "mail@"},      // an "@" that opens nothing
        {"@EVIL@", "$1\\r\\n"},  // values are inserted as they are
    };
    for (const Case& c : cases)
        EXPECT_EQ(reg_sub_parse(*match, c.text, variables), c.expected) << c.text;
}

// Groups past 9 are named by the characters that follow '9' in ASCII: ':' is 10, ';' is 11 and '?'
// is 15. So "$9$:$;$?" gives i, j, k and o.
TEST(Regexp, GroupsTenToFifteenByTheCharactersAfterNine) {
    RegexPtr expression =
        reg_sub_compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)", REGEX_SUB_DEFAULT);
    ASSERT_TRUE(expression);
    auto match = reg_sub_exec(*expression, "abcdefghijklmno");
    ASSERT_TRUE(match);
    EXPECT_EQ(reg_sub_parse(*match, "$9$:$;$?", {}), "ijko");
}

// count is the number of replacements reg_replace returns. For "x*" on "abc" the empty match at
// each of the four positions is replaced, and the scan steps one character past each one. "^foo"
// is not re-anchored after a replacement. An empty subject still yields one match for "^".
TEST(Regexp, ReplaceTable) {
    struct Case {
        const char* subject;
        const char* pattern;
        const char* text;
        std::string expected;
        int64_t count;
    } cases[] = {
        {"one two", "(\\w+)", "[$1]", "[one] [two]", 2},
        {"aaa", "a", "", "", 3},                      // an empty replacement deletes
        {"keep", "zzz", "x", "keep", 0},              // no match leaves the buffer
        {"abc", "x*", "-", "-a-b-c-", 4},             // empty matches advance
        {"foofoofoo", "^foo", "X", "Xfoofoo", 1},     // "^" only at the true start
        {"line1\nline2", "^line", "L", "L1\nL2", 2},  // multi-line "^" after a newline
        {"", "^", "start", "start", 1},
    };
    for (const Case& c : cases) {
        // Starting at -1 makes a missing write show up as a mismatch.
        int64_t count = -1;
        EXPECT_EQ(replaced(c.subject, c.pattern, c.text, &count), c.expected) << c.pattern;
        EXPECT_EQ(count, c.count) << c.pattern;
    }
}

TEST(Regexp, ReplaceSeesNulBytesAndKeepsThem) {
    int64_t count = 0;
    // The "s" literals keep the NUL bytes, and both survive on either side of the replaced word.
    EXPECT_EQ(replaced("a\0secret\0b"s, "secret", "***", &count), "a\0***\0b"s);
    EXPECT_EQ(count, 1);
}

// The value is inserted verbatim: its "\\r\\n" and "$0" are not expanded, unlike the same
// sequences in the replacement text itself.
TEST(Regexp, ReplaceInsertsVariablesLiterally) {
    auto variables = lookup_of({{"X", "\\r\\n$0"}});
    EXPECT_EQ(replaced("value", "value", "v=@X@", nullptr, variables), "v=\\r\\n$0");
}

}  // namespace
