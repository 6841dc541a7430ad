// Chained hash table with case-insensitive string keys (DNS cache, cache index, HTML parser).
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/assert.h"

/// Bucket index of key over `buckets` buckets. Bit-exact with the cache's file names: each byte
/// is a signed 8-bit value b adding b*20 + (b>>2) + (b>>4) + 8111 to a 32-bit sum. Keys are
/// hashed as given, so callers that look up without regard to case lower-case the key first.
uint32_t hash_key(uint32_t buckets, std::string_view key);
/// ASCII case-insensitive equality of two keys.
bool hash_key_equal(std::string_view a, std::string_view b);

template <typename T>
struct HashEntry {
    time_t time = 0;  ///< set by the owner (0 on insertion); hash_expire compares it
    std::string key;
    T data;
    int aux = 0;  ///< free for the owner; 0 on insertion
};

/// A fixed number of buckets, each a chain in order of insertion. Not synchronised: owners lock.
/// Entries stay at the same address until they are removed.
template <typename T>
struct HashTable {
    explicit HashTable(uint32_t count) : buckets(count) { FRELLA_ASSERT(count > 0); }
    std::vector<std::list<HashEntry<T>>> buckets;

    std::list<HashEntry<T>>& chain(std::string_view key) {
        return buckets[hash_key(static_cast<uint32_t>(buckets.size()), key)];
    }
};

/// The first entry of key's bucket whose key equals key ignoring case, or nullptr.
template <typename T>
HashEntry<T>* hash_search(HashTable<T>& table, std::string_view key) {
    for (auto& entry : table.chain(key))
        if (hash_key_equal(entry.key, key)) return &entry;
    return nullptr;
}

/// The existing entry when key is present (data is dropped and the entry left unchanged);
/// otherwise a new entry (time 0, a copy of key, data moved in) at the end of its bucket. With a
/// `chain_max`, a full bucket first drops its oldest entries, for tables whose keys outsiders
/// choose; owners that hand out entry addresses leave it 0.
template <typename T>
HashEntry<T>* hash_insert(HashTable<T>& table, std::string_view key, T data,
                          std::size_t chain_max = 0) {
    if (HashEntry<T>* existing = hash_search(table, key)) return existing;
    auto& chain = table.chain(key);
    while (chain_max > 0 && chain.size() >= chain_max) chain.pop_front();
    chain.push_back(HashEntry<T>{0, std::string(key), std::move(data), 0});
    return &chain.back();
}

/// Removes the first entry with key; true when there was one.
template <typename T>
bool hash_purge(HashTable<T>& table, std::string_view key) {
    auto& chain = table.chain(key);
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (hash_key_equal(it->key, key)) {
            chain.erase(it);
            return true;
        }
    }
    return false;
}

/// Removes every entry whose time is not later than now - age; returns how many.
template <typename T>
int64_t hash_expire(HashTable<T>& table, int64_t age, time_t now = time(nullptr)) {
    const int64_t limit = static_cast<int64_t>(now) - age;
    int64_t removed = 0;
    for (auto& chain : table.buckets)
        removed += static_cast<int64_t>(
            std::erase_if(chain, [limit](const HashEntry<T>& e) { return e.time <= limit; }));
    return removed;
}
