// Reference count embedded in shared records.
#include "runtime/atom.h"

#include <gtest/gtest.h>

namespace {

TEST(Atom, LastDeleteReportsTheLastReference) {
    Atom atom;
    EXPECT_EQ(atom.count(), 1);
    EXPECT_EQ(&atom.ref(), &atom);
    EXPECT_FALSE(atom.unref());
    EXPECT_TRUE(atom.unref());
    EXPECT_EQ(atom.count(), 0);
}

}  // namespace
