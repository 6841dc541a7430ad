// Chained hash table with case-insensitive string keys.
#include "runtime/hash.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Per the worked sums, each byte adds its signed value times 20, plus it shifted right by 2 and by
// 4, plus 8111. The index is the total modulo buckets: 10081 - 8111 = 1970.
TEST(HashKey, BitExact) {
    struct Case {
        std::string key;
        uint32_t buckets;
        uint32_t index;
    } cases[] = {
        {"a", 8111, 1970},  // 97*20 + 24 + 6 + 8111 = 10081
        {"A", 8111, 1320},  // 65*20 + 16 + 4 + 8111 = 9431
        {"", 8111, 0},
        {"ab", 100000, 20182},  // 10081 + 98*20 + 24 + 6 + 8111
        // Bytes above 127 count as negative: -1*20 + (-1>>2) + (-1>>4) + 8111 = 8089.
        {"\xff", 100000, 8089},
        // -128*20 - 32 - 8 + 8111 = 5511
        {"\x80", 100000, 5511},
    };
    for (const auto& c : cases) EXPECT_EQ(hash_key(c.buckets, c.key), c.index) << c.key;
}

TEST(HashKey, SumWrapsIn32Bits) {
    // 500000 bytes of 'z' add 10588 each: 5294000000 wraps to 999032704.
    std::string key(500000, 'z');
    // Buckets of 0xFFFFFFFF leave the wrapped sum below the modulus, so the wrap itself is what is
    // checked.
    EXPECT_EQ(hash_key(0xFFFFFFFFu, key), 999032704u);
}

TEST(HashTable, InsertSearchPurge) {
    HashTable<std::unique_ptr<int>> table(7);
    auto* first = hash_insert(table, "Example.com", std::make_unique<int>(1));
    ASSERT_NE(first, nullptr);
    // A new entry starts with time 0 and keeps the key with its case as given.
    EXPECT_EQ(first->time, 0);
    EXPECT_EQ(first->key, "Example.com");

    // A key already present keeps the old data; the new data is dropped.
    auto* again = hash_insert(table, "Example.com", std::make_unique<int>(2));
    EXPECT_EQ(again, first);
    EXPECT_EQ(*again->data, 1);

    auto* other = hash_insert(table, "other", std::make_unique<int>(3));
    EXPECT_EQ(hash_search(table, "other"), other);
    EXPECT_EQ(hash_search(table, "missing"), nullptr);

    // Purge reports true only when an entry was removed, so a second purge of the same key gives
    // false.
    EXPECT_TRUE(hash_purge(table, "other"));
    EXPECT_FALSE(hash_purge(table, "other"));
    EXPECT_EQ(hash_search(table, "other"), nullptr);
    EXPECT_EQ(hash_search(table, "Example.com"), first);
}

TEST(HashTable, ChainKeepsInsertionOrder) {
    // With one bucket every key shares a chain, which shows chain order and comparison.
    HashTable<int> table(1);  // one bucket: every key collides
    for (int i = 0; i < 5; ++i) hash_insert(table, "k" + std::to_string(i), i);
    int expected = 0;
    // Entries are appended at the chain's end, so iteration follows insertion order.
    for (const auto& entry : table.buckets[0]) EXPECT_EQ(entry.data, expected++);
    // Keys compare without regard to case within a bucket (the hash itself does not).
    EXPECT_EQ(hash_search(table, "K3")->data, 3);
    EXPECT_EQ(hash_insert(table, "K3", 9)->data, 3);
    hash_purge(table, "K2");
    EXPECT_EQ(hash_search(table, "k2"), nullptr);
    // Five were inserted, "K3" found the existing entry, and "K2" removed k2, so 4 remain.
    EXPECT_EQ(table.buckets[0].size(), 4u);
}

TEST(HashTable, ExpireRemovesEntriesNotNewerThanTheAge) {
    HashTable<int> table(16);
    const time_t now = 1000000;
    hash_insert(table, "old", 1)->time = now - 100;
    hash_insert(table, "edge", 2)->time = now - 60;
    hash_insert(table, "fresh", 3)->time = now - 59;
    // An age of 60 removes every entry whose time is at most now - 60: "old" and "edge" but not
    // "fresh". It returns how many it removed, so a second pass returns 0.
    EXPECT_EQ(hash_expire(table, 60, now), 2);
    EXPECT_EQ(hash_search(table, "old"), nullptr);
    EXPECT_EQ(hash_search(table, "edge"), nullptr);
    EXPECT_NE(hash_search(table, "fresh"), nullptr);
    EXPECT_EQ(hash_expire(table, 60, now), 0);
}

}  // namespace
