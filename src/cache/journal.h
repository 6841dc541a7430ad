// Cache journal lines: the record of one object in a store's journal, written as ten
// TAB-separated fields (an eleventh names the variant of a URL that has several) and a line feed,
// and read back at start-up to rebuild the object table.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

/// Longest journal line; a longer one is refused when written and skipped when read.
inline constexpr size_t JOURNAL_LINE_MAX = 8192;

/// The fields of one journal line.
struct JournalRecord {
    int flags = 0;
    std::string url;
    uint64_t size = 0;
    uint64_t mtime = 0, atime = 0;
    uint64_t min_age = 0, max_age = 0, default_age = 0;
    unsigned lm_factor = 0;
    std::string md5;
    std::string variant;  ///< empty for an answer that does not vary
    int fields = 0;       ///< how many fields the line held (5 to 11)
};

/// Whether a URL can be a journal key: it fits in a line and holds no TAB, CR, LF or NUL.
bool journal_key_valid(std::string_view url);
/// The line of a record, without a line end; empty when the key is not valid or the line is too
/// long.
std::string journal_line_format(const JournalRecord& record);
/// Reads one line (without its line end); false for a line that is not a record (fewer than
/// five fields or more than eleven, a number that does not parse, a bad key, too long).
bool journal_line_parse(std::string_view line, JournalRecord& record);
/// Calls take for every record of a journal's text, in either layout: lines each ended by a line
/// feed, or lines that each begin with one (the newest then ends the file without it). A last
/// line without its line end counts only in the second layout and only when all its fields are
/// whole; a line cut short by a crash is skipped, never joined to another. Returns the number of
/// lines skipped.
int journal_read_text(std::string_view text, const std::function<void(const JournalRecord&)>& take);
