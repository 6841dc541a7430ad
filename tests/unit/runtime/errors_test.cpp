// Names and descriptions of error numbers.
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "runtime/errors_texts.h"

namespace {

TEST(WsaStrerror, TableCoversEveryNumberButTheGaps) {
    // Twelve gaps out of 1 to 129 leave the 117 entries the table holds; each gap reads "OK".
    const std::set<int> gaps = {41, 48, 50, 55, 58, 59, 68, 69, 73, 109, 118, 119};
    EXPECT_EQ(std::size(errors_texts::kErrnoTexts), 117u);
    for (int code = 1; code <= 129; ++code) {
        std::string text = wsa_strerror(code);
        if (gaps.count(code)) {
            EXPECT_EQ(text, "OK") << code;
        } else {
            EXPECT_NE(text, "OK") << code;
            EXPECT_NE(text.find(": "), std::string::npos) << code;
        }
    }
    // Zero gives an empty text, while negative numbers and numbers past 129 read "OK" like a gap.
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
    // Texts are compared exactly as stored, including the " ." ending.
    EXPECT_STREQ(wsa_strerror(EINTR), "EINTR: Interrupted function call .");
    // rfind with position 0 is a prefix test; only the name is checked for these two.
    EXPECT_EQ(std::string(wsa_strerror(35)).rfind("EDEADLOCK: ", 0), 0u);
    EXPECT_EQ(std::string(wsa_strerror(129)).rfind("EKEYREJECTED: ", 0), 0u);
}

}  // namespace
