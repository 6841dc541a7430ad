// The allow/block order shared by the filters that keep an allow list and a block list.
#pragma once

#include <vector>

/// The first entry of list for which matches(entry) holds, or none.
template <class Entry, class Match>
const Entry* order_first_match(const std::vector<Entry>& list, Match&& matches) {
    for (const Entry& entry : list)
        if (matches(entry)) return &entry;
    return nullptr;
}

/// Decides between an allow list and a block list. Block first (allow_first false): no block
/// match passes; a block match is overridden by an allow match. Allow first: no allow match
/// blocks with `fallback`; an allow match is overridden by a block match. Returns the entry
/// that blocks, or none when the request passes. matches(entry, is_allow_list) says whether an
/// entry of that list matches.
template <class Entry, class Match>
const Entry* order_check(bool allow_first, const std::vector<Entry>& allow,
                         const std::vector<Entry>& block, const Entry& fallback, Match&& matches) {
    auto allowed = [&] {
        return order_first_match(allow, [&](const Entry& e) { return matches(e, true); });
    };
    auto blocked = [&] {
        return order_first_match(block, [&](const Entry& e) { return matches(e, false); });
    };
    if (!allow_first) {
        const Entry* blocker = blocked();
        if (blocker == nullptr || allowed() != nullptr) return nullptr;
        return blocker;
    }
    if (allowed() == nullptr) return &fallback;
    return blocked();
}
