// The cache's HTML views for the web interface: the memory figures, the disk stores and the
// objects in the table.
#include "cache/cache_views.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "cache/cache.h"
#include "cache/cache_views_texts.h"
#include "config/regexp.h"

namespace {

// Replaces the five characters that are special in HTML with entities, so a key or a path can sit
// in element text or in a quoted attribute; for example "a<b" becomes "a&lt;b". The reserve covers
// only the input length, and the string grows further for each entity.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Zero prints as "-"; any other value is formatted in UTC, so 86400 gives "1970-01-02 00:00:00".
// Those 19 characters and the NUL fit in the 32-byte buffer.
std::string time_text(time_t when) {
    if (when == 0) return "-";
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// A zero limit gives 0 rather than dividing by zero, and integer division truncates, so 999 of
// 1000 shows as 99.
unsigned used_percent(uint64_t used, uint64_t limit) {
    return limit == 0 ? 0 : static_cast<unsigned>(used * 100 / limit);
}

}  // namespace

std::string cache_view_html(CacheSection& cache, size_t object_limit) {
    namespace t = cache_views_texts;
    return t::kPageHead + cache_view_tables(cache, object_limit) + t::kPageEnd;
}

std::string cache_view_tables(CacheSection& cache, size_t object_limit, std::string_view pattern) {
    namespace t = cache_views_texts;
    // An empty pattern leaves match null, and then every object row is listed without filtering.
    RegexPtr match = pattern.empty() ? nullptr : reg_compile(pattern, 1);
    std::string page = t::kMemoryStart;
    CacheFigures figures = cache.figures();
    char line[512];
    // snprintf cuts the row at 511 characters; the casts make each argument match the %lld and
    // %llu conversions of kMemoryRow.
    snprintf(line, sizeof line, t::kMemoryRow, static_cast<long long>(figures.objects),
             static_cast<long long>(figures.mapped),
             static_cast<unsigned long long>(figures.mapped_bytes),
             static_cast<unsigned long long>(figures.memory_size),
             used_percent(figures.mapped_bytes, figures.memory_size), figures.warning);
    page += line;
    page += t::kStoresStart;
    for (const auto& store : cache.store_rows()) {
        snprintf(line, sizeof line, t::kStoreRow, static_cast<long long>(store.objects),
                 static_cast<unsigned long long>(store.bytes),
                 static_cast<unsigned long long>(store.size_limit),
                 used_percent(store.bytes, store.size_limit), store.full ? "yes" : "no");
        // kStoreRow begins at the second cell, so the row start and the escaped path cell are
        // written in front of it here.
        page += "<tr><td>" + escape(store.path) + "</td>" + line;
    }
    page += t::kTableEnd;
    page += t::kObjectsStart;
    // With a pattern, all rows are fetched (SIZE_MAX) because filtering happens afterwards, and
    // object_limit counts only the matches. With a limit of 2, the post-decrement goes 2→1 and 1→0
    // for two printed rows, then sees 0 and stops at the third.
    for (const auto& row : cache.object_rows(match ? SIZE_MAX : object_limit)) {
        if (match && !match->search(row.key)) continue;
        if (object_limit-- == 0) break;
        // Every text field is escaped; numbers and formatted times contain no HTML-special
        // characters.
        page += "<tr><td>" + escape(row.key) + "</td><td>" +
                escape(CacheSection::flag_string(row.flags)) + "</td><td>" +
                std::to_string(row.size) + "</td><td>" + time_text(row.mtime) + "</td><td>" +
                time_text(row.atime) + "</td><td>" + time_text(row.expires) + "</td><td>" +
                std::to_string(row.refcount) + "</td><td>" + escape(row.store) + "</td></tr>\n";
    }
    page += t::kTableEnd;
    return page;
}
