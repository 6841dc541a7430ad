// The assertion path: the report names the real source file, line and function, then aborts.
#include "runtime/assert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(Assert, SourceIsNamedFromSrcWithoutExtension) {
    EXPECT_EQ(assert_source("/work/x/src/net/socket.cpp"), "src/net/socket");
    EXPECT_EQ(assert_source("src/runtime/hash.h"), "src/runtime/hash");
    EXPECT_EQ(assert_source("elsewhere/file.cpp"), "elsewhere/file");
    EXPECT_EQ(assert_source("src/odd.dir/name"), "src/odd.dir/name");
}

void report_to_stderr(const std::string& source, int line, const char* function, int64_t size) {
    fprintf(stderr, "ASSERTION: %s:%d in function %s (%ld)\n", source.c_str(), line, function,
            static_cast<long>(size));
}

void broken_invariant() {
    FRELLA_ASSERT(1 + 1 == 3);
}

TEST(AssertDeathTest, FailedAssertionReportsWhereAndAborts) {
    EXPECT_DEATH(
        {
            // The warning on standard output is the path's own; keep it out of the test log.
            if (freopen("/dev/null", "w", stdout) == nullptr) abort();
            assert_set_report(report_to_stderr);
            broken_invariant();
        },
        "ASSERTION: [^ ]*tests/unit/runtime/assert_test:[0-9]+ in function broken_invariant "
        "\\(-1\\)");
}

}  // namespace
