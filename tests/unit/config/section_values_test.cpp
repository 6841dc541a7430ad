// Value types: text -> value, or refusal, for every parser and range type.
#include <gtest/gtest.h>

#include <optional>

#include "config/section.h"

namespace {

// Parses text into a fresh list and records a non-fatal failure naming the text when parse refuses
// it, so the test goes on and later checks show what the list then holds.
IpRangeList ips(std::string_view text) {
    IpRangeList list;
    EXPECT_TRUE(list.parse(text)) << text;
    return list;
}

// Does the same as ips for port lists: a refused text is reported with the text, and the list is
// still returned.
PortRangeList ports(std::string_view text) {
    PortRangeList list;
    EXPECT_TRUE(list.parse(text)) << text;
    return list;
}

// The cases pin the edges of string_to_int. Empty text reads as 0, and a leading space or '+' is
// accepted, but trailing letters refuse the whole text. 2147483647 is accepted, while 2147483648
// and -2147483649, one past either end of int32_t, are refused instead of wrapping.
TEST(ValueParsers, Integers) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    };
    for (const Case& c : {Case{"", 0}, Case{"42", 42}, Case{" -7", -7}, Case{"+3", 3},
                          Case{"12abc", std::nullopt}, Case{"2147483647", 2147483647},
                          Case{"2147483648", std::nullopt}, Case{"-2147483649", std::nullopt},
                          Case{"99999999999999999999", std::nullopt}, Case{"x", std::nullopt}})
        EXPECT_EQ(string_to_int(c.text), c.value) << c.text;
}

// "-1" is refused rather than wrapped to 4294967295, and leading whitespace is skipped while
// trailing whitespace refuses the text.
TEST(ValueParsers, UnsignedRefusesSignsAndOverflow) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    };
    for (const Case& c :
         {Case{"", 0}, Case{"4294967295", 4294967295U}, Case{"4294967296", std::nullopt},
          Case{"-1", std::nullopt}, Case{" 12", 12}, Case{"12 ", std::nullopt}})
        EXPECT_EQ(string_to_uint(c.text), c.value) << c.text;
}

// "1e999" lies beyond the range of double and is refused rather than read as infinity.
TEST(ValueParsers, Doubles) {
    EXPECT_EQ(string_to_double(""), 0.0);
    EXPECT_EQ(string_to_double("2.5"), 2.5);
    EXPECT_EQ(string_to_double("2.5x"), std::nullopt);
    EXPECT_EQ(string_to_double("1e999"), std::nullopt);
}

// Each text goes through both size parsers. "10K" is 10 × 1024 = 10240 whatever the letter case,
// spacing or "kbit"/"KB" spelling, and "3g" is 3 × 1073741824 = 3221225472, which still fits 32
// bits. "4G" is 4294967296 = 2^32, so only the 64-bit parser takes it. Words after the unit are
// ignored, but an unknown unit, a bare unit or empty text is refused.
TEST(ValueParsers, Sizes) {
    struct Case {
        const char* text;
        std::optional<uint64_t> small;  // FILE_SIZE
        std::optional<uint64_t> large;  // LONG_FILE_SIZE
    };
    const std::optional<uint64_t> none;
    for (const Case& c : {
             // "8589934592G" is 2^33 × 2^30 = 2^63, one past 9223372036854775807, so even the
             // 64-bit parser refuses it.
             Case{"120", 120, 120},
             Case{"10K", 10240, 10240},
             Case{"10 k", 10240, 10240},
             Case{"10kbit", 10240, 10240},
             Case{"10KB", 10240, 10240},
             Case{"1M", 1048576, 1048576},
             Case{"3g", 3221225472ULL, 3221225472ULL},
             Case{"4G", none, 4294967296ULL},  // would wrap to 0 in 32 bits
             Case{"5g", none, 5368709120ULL},
             Case{"4294967295", 4294967295ULL, 4294967295ULL},
             Case{"10 k trailing words", 10240, 10240},
             Case{"10x", none, none},
             Case{"", none, none},
             Case{"k", none, none},
             Case{"9223372036854775807", none, 9223372036854775807ULL},
             Case{"8589934592G", none, none},
             Case{"99999999999999999999", none, none},
         }) {
        // The 32-bit result is widened into a 64-bit optional so both parsers are compared against
        // columns of one type.
        std::optional<uint32_t> small = string_to_filesize(c.text);
        EXPECT_EQ(small ? std::optional<uint64_t>(*small) : std::nullopt, c.small) << c.text;
        EXPECT_EQ(string_to_longfilesize(c.text), c.large) << c.text;
    }
}

TEST(ValueParsers, Addresses) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    };
    for (const Case& c : {Case{"1.2.3.4", 0x01020304U}, Case{"  10.0.0.1", 0x0A000001U},
                          Case{"1.2.3.4.", 0x01020304U}, Case{"1..3.4", 0x01000304U},
                          Case{"1.2.3", std::nullopt}, Case{"1.2.3.256", std::nullopt},
                          Case{"1.2.3.-1", std::nullopt}, Case{"a.b.c.d", std::nullopt},
                          Case{"::1", std::nullopt}, Case{"1.2.3.4.5", std::nullopt}})
        EXPECT_EQ(address_to_int(c.text), c.value) << c.text;
}

// Splitting keeps empty items in the middle and at the start but drops the one after a trailing
// separator ("a," gives only "a"), and it never trims, so "a, b" yields " b".
TEST(StringListTest, SplitsWithoutTrimming) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    };
    for (const Case& c : {Case{"", {}}, Case{"a", {"a"}}, Case{"a,,b", {"a", "", "b"}},
                          Case{",a", {"", "a"}}, Case{"a,", {"a"}}, Case{"a, b", {"a", " b"}}}) {
        StringList list(c.text, ',');
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.items) << c.text;
    }
    // has() finds no empty item even though the split holds one, and it compares case-sensitively.
    StringList list("a,,b", ',');
    EXPECT_FALSE(list.has(""));
    EXPECT_TRUE(list.has("b"));
    EXPECT_FALSE(list.has("B"));
}

TEST(StringListTest, CoupleNeedsExactlyTwo) {
    EXPECT_EQ(Couple::parse("a,b")->second(), "b");
    EXPECT_EQ(Couple::parse("a"), std::nullopt);
    EXPECT_EQ(Couple::parse("a,b,c"), std::nullopt);
}

// An empty list answers has() with true for any IPv4 address, while contains() answers false.
TEST(IpRangeListTest, Membership) {
    IpRangeList list = ips("10.0.0.0-10.255.255.255,192.168.1.5");
    EXPECT_TRUE(list.has("10.1.2.3"));
    EXPECT_TRUE(list.has("192.168.1.5"));
    EXPECT_FALSE(list.has("192.168.1.6"));
    EXPECT_TRUE(ips("").has("8.8.8.8"));
    EXPECT_FALSE(ips("").contains("8.8.8.8"));
    // A range whose lower end is left out starts at 0; a reversed range still parses but holds
    // nothing.
    std::optional<IpRange> low = IpRange::parse("-10.0.0.0");
    ASSERT_TRUE(low);
    EXPECT_EQ(low->from, 0U);
    EXPECT_EQ(low->to, 0x0A000000U);
    EXPECT_FALSE(IpRange::parse("10.0.0.9-10.0.0.1")->has("10.0.0.5"));
}

// Text that is not a readable IPv4 address never matches, not even in a list covering every
// address or in an empty list.
TEST(IpRangeListTest, NonIpv4AddressMatchesNothing) {
    EXPECT_FALSE(ips("0.0.0.0-255.255.255.255").has("::1"));
    EXPECT_FALSE(ips("").has("not-an-address"));
    EXPECT_FALSE(ips("10.0.0.1").has("1.2.3"));
}

// Each family matches its own ranges only; a mapped IPv4 address is the IPv4 address.
TEST(IpRangeListTest, Ipv6RangesAndFamilies) {
    struct Case {
        const char* list;
        const char* address;
        bool held;
    };
    // Brackets around an address are ignored, and an IPv4-mapped address is matched against IPv4
    // ranges. A prefix covers every address sharing those first bits, so fd00::/8 reaches
    // fdff:1::5. Either end of a range may be left open, and ::/0 covers every IPv6 address but no
    // IPv4 one.
    for (const Case& c : {
             Case{"::1", "::1", true},
             Case{"::1", "[::1]", true},
             Case{"::1", "::2", false},
             Case{"127.0.0.0-127.255.255.255,::1", "::1", true},
             Case{"127.0.0.0-127.255.255.255,::1", "127.0.0.9", true},
             Case{"127.0.0.0-127.255.255.255", "::1", false},
             Case{"::1", "127.0.0.1", false},
             Case{"127.0.0.1", "::ffff:127.0.0.1", true},
             Case{"fd00::/8", "fdff:1::5", true},
             Case{"fd00::/8", "fe00::", false},
             Case{"fd00::/8", "10.0.0.1", false},
             Case{"fd00::1-fd00::ff", "fd00::80", true},
             Case{"fd00::1-fd00::ff", "fd00::100", false},
             Case{"-::ff", "::7", true},
             Case{"fe80::-", "ffff::1", true},
             Case{"10.0.0.1, ::1", "::1", true},
             Case{"::/0", "2001:db8::1", true},
             Case{"::/0", "192.0.2.1", false},
         }) {
        EXPECT_EQ(ips(c.list).has(c.address), c.held) << c.list << " " << c.address;
    }
    // The refused texts are a non-hex digit, a prefix length above 128, a slash with no length, a
    // range mixing families and two "::" in one address.
    for (const char* bad : {"::g", "fd00::/129", "fd00::/", "::1-10.0.0.1", "1::2::3"})
        EXPECT_FALSE(IpRangeList().parse(bad)) << bad;
}

// A refused parse leaves both the ranges and the stored text of the previous successful parse.
TEST(IpRangeListTest, BadTextRefusedAndListKept) {
    IpRangeList list = ips("10.0.0.1");
    EXPECT_FALSE(list.parse("10.0.0.1,300.0.0.1"));
    EXPECT_EQ(list.ranges().size(), 1U);
    EXPECT_EQ(list.text(), "10.0.0.1");
}

// Ends are inclusive and an empty list admits every port. Unlike IP ranges, neither end may be
// left open, and 0, values above 65535, empty items and trailing letters are refused.
TEST(PortRangeListTest, Membership) {
    PortRangeList list = ports("80,8000-8080");
    EXPECT_TRUE(list.has(8080));
    EXPECT_FALSE(list.has(8081));
    EXPECT_TRUE(list.has(80));
    EXPECT_TRUE(ports("").has(1));
    for (const char* bad : {"0", "70000", "80,,81", "-80", "80-", "80x", "1-65536"})
        EXPECT_FALSE(PortRangeList().parse(bad)) << bad;
}

// case_indexof ignores letter case and gives the index of the match or nullopt; reset() clears the
// selected flag of each item.
TEST(StringSelectVectorTest, CaseInsensitiveIndex) {
    StringSelectVector v;
    v.push_back({"Monday", "", "", true});
    v.push_back({"tuesday", "", "", false});
    EXPECT_EQ(v.case_indexof("TUESDAY"), 1);
    EXPECT_EQ(v.case_indexof("friday"), std::nullopt);
    v.reset();
    EXPECT_FALSE(v[0].selected);
}

}  // namespace
