// Cache journal lines: the record of one object in a store's journal, written as ten
// TAB-separated fields (an eleventh names the variant of a URL that has several) and a line feed,
// and read back at start-up to rebuild the object table.
#include "cache/journal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace {

template <typename T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

/// Longest variant name (a digest in hexadecimal).
constexpr size_t kVariantMax = 64;

bool plain_field(std::string_view text) {
    for (char c : text)
        if (c == '\t' || c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool digest_text(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

/// Whether a record read from a line without its line end holds everything a writer writes:
/// ten fields or more, a checksum and a variant name not cut short.
bool record_whole(const JournalRecord& r) {
    if (r.fields < 10) return false;
    if (r.md5 != "0" && r.md5 != "(null)" && !digest_text(r.md5)) return false;
    return r.variant.empty() || digest_text(r.variant);
}

}  // namespace

bool journal_key_valid(std::string_view url) {
    return !url.empty() && url.size() <= JOURNAL_LINE_MAX - 256 && plain_field(url);
}

std::string journal_line_format(const JournalRecord& r) {
    if (!journal_key_valid(r.url) || !plain_field(r.md5) || !plain_field(r.variant) ||
        r.variant.size() > kVariantMax)
        return {};
    std::string line = std::to_string(r.flags);
    line.append("\t").append(r.url);
    for (uint64_t n : {r.size, r.mtime, r.atime, r.min_age, r.max_age, r.default_age,
                       static_cast<uint64_t>(r.lm_factor)})
        line.append("\t").append(std::to_string(n));
    line.append("\t").append(r.md5.empty() ? "0" : r.md5);
    // Lines of answers that do not vary keep the ten fields.
    if (!r.variant.empty()) line.append("\t").append(r.variant);
    if (line.size() >= JOURNAL_LINE_MAX) return {};
    return line;
}

bool journal_line_parse(std::string_view line, JournalRecord& r) {
    if (line.size() >= JOURNAL_LINE_MAX) return false;
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (fields.size() < 5 || fields.size() > 11) return false;
    r = JournalRecord{};
    r.fields = static_cast<int>(fields.size());
    if (!parse_number(fields[0], r.flags) || r.flags < 0) return false;
    r.url = std::string(fields[1]);
    if (!journal_key_valid(r.url)) return false;
    if (!parse_number(fields[2], r.size) || !parse_number(fields[3], r.mtime) ||
        !parse_number(fields[4], r.atime))
        return false;
    uint64_t* ages[] = {&r.min_age, &r.max_age, &r.default_age};
    for (size_t i = 5; i < fields.size() && i < 8; ++i)
        if (!parse_number(fields[i], *ages[i - 5])) return false;
    if (fields.size() > 8 && !parse_number(fields[8], r.lm_factor)) return false;
    if (fields.size() > 9) {
        r.md5 = std::string(fields[9]);
        if (r.md5.size() > 64) return false;
    }
    if (fields.size() > 10) {
        r.variant = std::string(fields[10]);
        if (r.variant.empty() || r.variant.size() > kVariantMax) return false;
    }
    return true;
}

int journal_read_text(std::string_view text,
                      const std::function<void(const JournalRecord&)>& take) {
    // Journals come in two layouts: lines each ended by a line feed (what this proxy writes),
    // or appended lines that begin with theirs, so that the newest line ends the file without
    // one. The second shows by a line feed at the start or by an empty line (after the lines
    // of a rewrite, which end with theirs).
    const bool feed_first = text.starts_with('\n') || text.find("\n\n") != std::string_view::npos;
    int skipped = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(start, last ? end : end - start);
        start = last ? text.size() : end + 1;
        if (line.empty()) continue;
        JournalRecord record;
        // Without its line end a line may have been cut by a crash mid-write: it counts only in
        // the feed-first layout, and only whole.
        if (journal_line_parse(line, record) && (!last || (feed_first && record_whole(record))))
            take(record);
        else
            ++skipped;
    }
    return skipped;
}
