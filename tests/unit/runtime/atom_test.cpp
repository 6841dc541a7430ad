// Reference count embedded in shared records.
#include "runtime/atom.h"

#include <gtest/gtest.h>

namespace {

TEST(Atom, LastDeleteReportsTheLastReference) {
    Atom atom;
    EXPECT_EQ(atom.count(), 1);
    EXPECT_EQ(&atom.New(), &atom);
    EXPECT_FALSE(atom.Delete());
    EXPECT_TRUE(atom.Delete());
    EXPECT_EQ(atom.count(), 0);
}

}  // namespace
