// Settings snapshots: the holder, the process-wide configuration set, and a section's settings
// read from a pinned set or from its current snapshot.
#include "config/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/general.h"
#include "config_fixture.h"

namespace {

// Holds two values whose contents show which published snapshot a reader holds.
struct Pair {
    int first = 0;
    int second = 0;
};

// A pointer taken from get() keeps its snapshot alive and unchanged across a later publish, while
// the next get() returns the new one.
TEST(Snapshot, ReaderKeepsItsSnapshotAcrossAPublish) {
    Snapshot<Pair> holder(std::make_shared<const Pair>(Pair{1, 1}));
    std::shared_ptr<const Pair> held = holder.get();
    holder.publish(std::make_shared<const Pair>(Pair{2, 2}));
    EXPECT_EQ(held->first, 1);
    EXPECT_EQ(holder.get()->first, 2);
}

// Each publish builds a new set with a higher generation. A set already held keeps its old slot
// value, and a slot index never reserved, such as slot + 1000 or -1, reads as nullptr.
TEST(ConfigSet, PublishBuildsANewSetAndLeavesHeldOnesAlone) {
    const int slot = config_slot_reserve();
    config_publish(slot, std::make_shared<const int>(1));
    ConfigSetPtr held = config_current();
    const uint64_t generation = held->generation();
    ASSERT_NE(held->slot(slot), nullptr);
    config_publish(slot, std::make_shared<const int>(2));
    EXPECT_EQ(*static_cast<const int*>(held->slot(slot)), 1);
    ConfigSetPtr now = config_current();
    EXPECT_EQ(*static_cast<const int*>(now->slot(slot)), 2);
    EXPECT_GT(now->generation(), generation);
    EXPECT_EQ(now->slot(slot + 1000), nullptr);
    EXPECT_EQ(now->slot(-1), nullptr);
}

TEST(ConfigSet, ReadersNeverSeeHalfAPublish) {
    // Each publish puts one value in two slots; a set taken at any moment holds one pair.
    const int a = config_slot_reserve();
    const int b = config_slot_reserve();
    config_publish(a, std::make_shared<const int>(0));
    config_publish(b, std::make_shared<const int>(0));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    // Three readers race one writer. Each reader counts a torn read when a set's generation is
    // lower than one it saw before, or when the pair breaks the rule below.
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!done) {
                ConfigSetPtr set = config_current();
                if (set->generation() < last) ++torn;
                last = set->generation();
                const int* x = static_cast<const int*>(set->slot(a));
                const int* y = static_cast<const int*>(set->slot(b));
                // Between the two publishes of a pair, b may lag a by one; never more, never
                // the other way round.
                if (*x != *y && *x != *y + 1) ++torn;
            }
        });
    // Slot a is published before slot b each time, so b may trail a by one between the two calls.
    for (int i = 1; i <= 2000; ++i) {
        config_publish(a, std::make_shared<const int>(i));
        config_publish(b, std::make_shared<const int>(i));
    }
    // Readers stop only after the last pair, so the final set must hold 2000 in b.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(*static_cast<const int*>(config_current()->slot(b)), 2000);
}

// While a ConfigPublishBatch is in scope, publishes are held back: the generation stays put and
// the new slots still read as empty. When the batch is destroyed, both values appear in one set,
// so the generation rises by exactly one.
TEST(ConfigSet, BatchPublishesItsChangesTogether) {
    const int a = config_slot_reserve();
    const int b = config_slot_reserve();
    const uint64_t before = config_generation();
    {
        ConfigPublishBatch batch;
        config_publish(a, std::make_shared<const int>(1));
        config_publish(b, std::make_shared<const int>(1));
        EXPECT_EQ(config_generation(), before);
        EXPECT_EQ(config_current()->slot(a), nullptr);
    }
    ConfigSetPtr after = config_current();
    EXPECT_EQ(after->generation(), before + 1);
    EXPECT_EQ(*static_cast<const int*>(after->slot(a)), 1);
    EXPECT_EQ(*static_cast<const int*>(after->slot(b)), 1);
}

/// A general section entered in the registry, as the composition root makes it.
struct RegisteredGeneral : ::testing::Test {
    // Registering gives the section a slot in the process-wide set, so its loads are published
    // there.
    RegisteredGeneral() { section_register(general); }

    void load_ctimeout(int seconds) {
        general.load(xml_doc("<filtrella><general><entry><enabled>true</enabled><ctimeout>" +
                             std::to_string(seconds) + "</ctimeout></entry></general></filtrella>")
                         .get(),
                     3);
    }

    // Members are built before the constructor body runs, so the section exists by the time it is
    // registered.
    GeneralSection general{shipped_schema()};
};

// A context pointing at a pinned set reads the value in force when that set was taken (5), even
// after a later load published 9. A context with no set reads the current value.
TEST_F(RegisteredGeneral, PinnedSetWinsOverTheCurrentSettings) {
    load_ctimeout(5);
    ConfigSetPtr pinned = config_current();
    load_ctimeout(9);
    ProfileContext c;
    c.config = pinned.get();
    EXPECT_EQ(general.ctimeout_get(c), 5);
    c.config = nullptr;
    EXPECT_EQ(general.ctimeout_get(c), 9);
    EXPECT_EQ(general.settings()->entries.front().ctimeout, 9);
}

// A section that was never registered has slot -1, so the pinned set holds nothing for it, and it
// reads its own latest snapshot, here 3.
TEST_F(RegisteredGeneral, UnregisteredSectionReadsItsOwnSnapshot) {
    GeneralSection alone(shipped_schema());
    EXPECT_EQ(alone.settings_slot(), -1);
    alone.load(xml_doc("<filtrella><general><entry><enabled>true</enabled><ctimeout>3</ctimeout>"
                       "</entry></general></filtrella>")
                   .get(),
               3);
    ProfileContext c;
    ConfigSetPtr set = config_current();
    c.config = set.get();
    EXPECT_EQ(alone.ctimeout_get(c), 3);
}

}  // namespace
