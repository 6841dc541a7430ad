// FTP directory listings.
#include "proxy/ftp_listing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "config/regexp.h"
#include "logging/log.h"
#include "proxy/ftp_listing_texts.h"

namespace {

struct Word {
    std::string_view text;
    size_t start = 0;  ///< offset in the line
};

std::vector<Word> split_words(std::string_view line) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back({line.substr(start, i - start), start});
    }
    return words;
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           contains_ignoring_case(text.substr(0, prefix.size()), prefix);
}

/// The rest of the line from a word on, as listed: names keep their own blanks.
std::string rest_of_line(std::string_view line, const Word& from) {
    std::string_view rest = line.substr(from.start);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    return std::string(rest);
}

uint64_t parse_size(std::string_view text) {
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        n = n * 10 + digit;
    }
    return n;
}

bool parse_time(const std::string& text, const char* format, std::tm& out) {
    std::tm t{};
    const char* end = strptime(text.c_str(), format, &t);
    if (!end) return false;
    out = t;
    return true;
}

/// "Mon DD HH:MM" carries no year: it is within the last twelve months, so a date that would
/// lie ahead of now (allowing a day for clocks) belongs to the year before.
void place_in_year(std::tm& t, time_t now) {
    std::tm today{};
    gmtime_r(&now, &today);
    t.tm_year = today.tm_year;
    if (timegm(&t) > now + 86400) --t.tm_year;
}

/// A DOS listing line starts with its date as "MM-DD-YY"; its name may hold blanks, so the word
/// count alone does not tell it.
bool looks_dos(const std::vector<Word>& words) {
    if (words.size() < 4) return false;
    std::string_view date = words[0].text;
    if (date.size() != 8 || date[2] != '-' || date[5] != '-') return false;
    for (size_t i : {0, 1, 3, 4, 6, 7})
        if (date[i] < '0' || date[i] > '9') return false;
    return true;
}

bool parse_dos(std::string_view line, const std::vector<Word>& words, DirEntry& entry) {
    const std::string when = std::string(words[0].text) + " " + std::string(words[1].text);
    if (!parse_time(when, "%m-%d-%y %I:%M%p", entry.time)) return false;
    entry.is_dir = contains_ignoring_case(words[2].text, "dir");
    entry.size = entry.is_dir ? 0 : parse_size(words[2].text);
    entry.mode = mode_parse("drwxr-xr-x");
    entry.owner = entry.group = "0";
    entry.name = rest_of_line(line, words[3]);
    return true;
}

bool parse_unix(std::string_view line, const std::vector<Word>& words, time_t now,
                DirEntry& entry) {
    const std::string when = std::string(words[5].text) + " " + std::string(words[6].text) + " " +
                             std::string(words[7].text);
    if (words[7].text.find(':') != std::string_view::npos) {
        if (!parse_time(when, "%b %d %H:%M", entry.time)) return false;
        place_in_year(entry.time, now);
    } else if (!parse_time(when, "%b %d %Y", entry.time)) {
        return false;
    }
    entry.mode = mode_parse(words[0].text);
    entry.owner = std::string(words[2].text);
    entry.group = std::string(words[3].text);
    entry.size = parse_size(words[4].text);
    entry.is_dir = words[0].text.front() == 'd';
    entry.name = rest_of_line(line, words[8]);
    if (words[0].text.front() == 'l') {
        const size_t arrow = entry.name.find(" -> ");
        if (arrow != std::string::npos) entry.name.resize(arrow);
    }
    return true;
}

/// The lines of one listing that could not be parsed: how many, and the first one.
class UnparsableLines {
public:
    void add(size_t columns, std::string_view line) {
        if (count_++ > 0) return;
        columns_ = static_cast<int>(std::min<size_t>(columns, INT32_MAX));
        first_ = std::string(line.substr(0, kShownMax));
        if (line.size() > kShownMax) first_ += "...";
    }
    /// Logs the summary line, when a line could not be parsed; putlog escapes control bytes.
    void report() const {
        if (count_ == 0) return;
        putlog(LOG_ERRORS | LOG_NETWORK, ftp_listing_texts::kUnparsableSummary, columns_,
               first_.c_str(), static_cast<unsigned long long>(count_));
    }

private:
    /// Bytes of the first line shown: enough to recognise the form, never a flood.
    static constexpr size_t kShownMax = 200;
    uint64_t count_ = 0;
    int columns_ = 0;
    std::string first_;
};

}  // namespace

int mode_parse(std::string_view s) {
    if (s.size() < 10) return 0;
    struct Bit {
        char letter;
        int mode;
    };
    // Per position 1-9: the plain letter, then the special letter that also sets a high bit.
    static constexpr std::array<std::array<Bit, 2>, 9> kBits = {{
        {{{'r', 0400}, {0, 0}}},
        {{{'w', 0200}, {0, 0}}},
        {{{'x', 0100}, {'s', 04100}}},
        {{{'r', 040}, {0, 0}}},
        {{{'w', 020}, {0, 0}}},
        {{{'x', 010}, {'S', 02010}}},
        {{{'r', 04}, {0, 0}}},
        {{{'w', 02}, {0, 0}}},
        {{{'x', 01}, {'t', 01001}}},
    }};
    int mode = 0;
    for (size_t i = 0; i < kBits.size(); ++i) {
        for (const Bit& bit : kBits[i])
            if (bit.letter && s[i + 1] == bit.letter) mode |= bit.mode;
    }
    return mode;
}

std::vector<DirEntry> dir_list_parse(std::string_view listing, time_t now) {
    std::vector<DirEntry> entries;
    // A hostile server can send a listing of nothing but junk: one line per listing says so,
    // with the first of them, instead of one line per line it sent.
    UnparsableLines unparsable;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = listing.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::vector<Word> words = split_words(line);
        if (words.empty() || starts_with_ignoring_case(words[0].text, "total")) continue;
        size_t columns = 0;
        while (columns < words.size() && words[columns].text != "->") ++columns;
        const std::string text(line);
        DirEntry entry;
        bool parsed = false;
        if (columns == 4 || looks_dos(words)) {
            putlog(LOG_DEBUG | LOG_HEADER, ftp_listing_texts::kParsing, static_cast<int>(columns),
                   text.c_str());
            parsed = parse_dos(line, words, entry);
        } else if (columns > 8) {
            putlog(LOG_DEBUG | LOG_HEADER, ftp_listing_texts::kParsing, static_cast<int>(columns),
                   text.c_str());
            parsed = parse_unix(line, words, now, entry);
        }
        if (!parsed) {
            unparsable.add(columns, line);
            continue;
        }
        // Names come from the server: a line break or NUL never reaches a page or a command.
        entry.name.resize(
            std::min(entry.name.size(), entry.name.find_first_of(std::string_view("\r\n\0", 3))));
        if (entry.name.empty()) continue;
        if (entry.is_dir && entry.name.back() != '/') entry.name += '/';
        entry.when = timegm(&entry.time);
        entries.push_back(std::move(entry));
    }
    unparsable.report();
    return entries;
}

void dir_list_sort(std::vector<DirEntry>& entries, bool descending, DirSortKey key) {
    auto before = [&](const DirEntry& a, const DirEntry& b) {
        switch (key) {
            case DirSortKey::Name: {
                const int c = strcasecmp(a.name.c_str(), b.name.c_str());
                return descending ? c > 0 : c < 0;
            }
            case DirSortKey::Size:
                if (a.is_dir != b.is_dir) return descending ? !a.is_dir : a.is_dir;
                return descending ? a.size > b.size : a.size < b.size;
            case DirSortKey::Time:
                return descending ? a.when > b.when : a.when < b.when;
            case DirSortKey::None:
                break;
        }
        return false;
    };
    if (key == DirSortKey::None) return;
    std::stable_sort(entries.begin(), entries.end(), before);
}

void dir_list_filter(std::vector<DirEntry>& entries, std::string_view pattern) {
    RegexPtr expression = reg_compile(pattern, 1);
    if (!expression) return;
    std::erase_if(entries, [&](const DirEntry& entry) { return !expression->search(entry.name); });
}
