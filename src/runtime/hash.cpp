// Chained hash table with case-insensitive string keys: the key function.
#include "runtime/hash.h"

uint32_t hash_key(uint32_t buckets, std::string_view key) {
    uint32_t sum = 0;
    for (char c : key) {
        // Bytes 128-255 count as negative; the sum wraps in 32 bits like the stored names expect.
        int32_t b = static_cast<int8_t>(c);
        sum += static_cast<uint32_t>(b * 20 + (b >> 2) + (b >> 4) + 8111);
    }
    return buckets ? sum % buckets : 0;
}

bool hash_key_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
