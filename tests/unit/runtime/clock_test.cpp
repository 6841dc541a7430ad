// Clock helpers.
#include "runtime/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeHelpers, TimevalDifference) {
    // 12.1 s minus 10.9 s is 1.2 s, that is 1200 ms, borrowing across the second.
    EXPECT_EQ(timeval_diff_ms({10, 900000}, {12, 100000}), 1200);
    // An end before the start gives a negative difference.
    EXPECT_EQ(timeval_diff_ms({12, 0}, {10, 0}), -2000);
}

}  // namespace
