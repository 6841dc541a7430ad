// Base64 coding.
#include "runtime/base64.h"

#include <gtest/gtest.h>

namespace {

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
