// Cache journal lines: the record of one object in a store's journal, written as ten
// TAB-separated fields (an eleventh names the variant of a URL that has several) and read back at
// start-up to rebuild the object table.
#include "cache/journal.h"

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
    int skipped = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line without its line end may be cut by a crash mid-write; appended lines
        // begin with a line feed, so a complete one always ends where the next begins.
        if (end == std::string_view::npos) {
            ++skipped;
            break;
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        JournalRecord record;
        if (journal_line_parse(line, record))
            take(record);
        else
            ++skipped;
    }
    return skipped;
}
