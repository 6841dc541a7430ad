// Fuzz target: whatever a category zone answers to an MX query. Scores only ever come from
// category records, and a category's score is a 16-bit preference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "filters/cprofiles_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    CategoryScores scores{};
    const int found = cprofiles_mx_parse(std::span<const uint8_t>(data, size), scores);
    if (found < 0) abort();
    for (int score : scores)
        if (score < 0 || score > 65535) abort();
    if (scores[CONNECTION_CATEGORIES - 1] != 0) abort();
    return 0;
}
