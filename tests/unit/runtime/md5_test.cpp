// MD5 text digests.
#include "runtime/md5.h"

#include <gtest/gtest.h>

namespace {

TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(md5_string(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_string("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_string("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
