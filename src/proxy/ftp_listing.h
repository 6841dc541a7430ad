// FTP directory listings: the lines a server sends for LIST, in the Unix long form or the DOS
// form, parsed into entries that the listing page sorts and filters.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct DirEntry {
    bool is_dir = false;
    int mode = 0;  ///< permission bits from the mode text
    std::string owner, group;
    uint64_t size = 0;
    std::tm time{};    ///< the modification time as listed (GMT)
    int64_t when = 0;  ///< the same in seconds since the epoch
    std::string name;  ///< a directory's name ends with "/"
};

/// The entries of a listing in its order; blank lines, "total" lines and lines in neither form
/// are skipped. A listed time without a year is taken in the last twelve months before `now`.
std::vector<DirEntry> dir_list_parse(std::string_view listing, time_t now = time(nullptr));

enum class DirSortKey : int { None = 0, Name = 1, Size = 2, Time = 3 };
/// Sorts stably: by name ignoring case, by size (directories first when ascending, last when
/// descending) or by time; DirSortKey::None keeps the listing's order.
void dir_list_sort(std::vector<DirEntry>& entries, bool descending, DirSortKey key);
/// Keeps the entries whose names match pattern (a regular expression, case-insensitive); a
/// pattern that does not compile leaves the list unchanged.
void dir_list_filter(std::vector<DirEntry>& entries, std::string_view pattern);
/// Permission bits of a 10-character listing mode such as "drwxr-xr-x"; 0 for shorter texts.
int mode_parse(std::string_view s);
