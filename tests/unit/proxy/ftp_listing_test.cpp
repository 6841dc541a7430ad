// FTP directory listings: both forms, links, odd lines, and sorting.
#include "proxy/ftp_listing.h"

#include <gtest/gtest.h>

namespace {

// 2026-12-13 12:00:00 GMT
constexpr time_t kNow = 1797163200;

// Only the names are kept, in order, so a whole list compares in one assertion. Directory names
// carry the trailing "/" that the parser adds.
std::vector<std::string> names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(FtpListing, UnixAndDosLines) {
    const char* listing =
        "total 12\r\n"
        "drwxr-xr-x   2 ftp  ftp      4096 Mar  1  2024 pub\r\n"
        "-rw-r--r--   1 alice staff  123456789012 Dec 10 09:30 big  file.iso\r\n"
        "lrwxrwxrwx   1 ftp  ftp         7 Jan  2  2025 latest -> pub/v2\r\n"
        "-rw-r--r--   1 ftp  ftp        10 Dec 20 23:00 from-last-year.txt\r\n"
        "\r\n"
        "12-24-25  10:15PM       <DIR>          Old Stuff\r\n"
        "01-02-26  09:05AM                 1024 readme.txt\r\n"
        "garbage line\r\n";
    // The "total" line, the empty line and "garbage line" give no entries. The double space inside
    // "big  file.iso" is kept, and the link's " -> pub/v2" is not part of its name.
    auto entries = dir_list_parse(listing, kNow);
    ASSERT_EQ(names(entries),
              (std::vector<std::string>{"pub/", "big  file.iso", "latest", "from-last-year.txt",
                                        "Old Stuff/", "readme.txt"}));
    EXPECT_TRUE(entries[0].is_dir);
    EXPECT_EQ(entries[0].mode, 0755);
    // The size is above 32 bits, so it would be cut short if any step narrowed it.
    EXPECT_EQ(entries[1].size, 123456789012u);
    EXPECT_EQ(entries[1].owner, "alice");
    EXPECT_EQ(entries[1].group, "staff");
    // "Dec 10 09:30" has no year. Dec 10 is not after kNow's Dec 13, so it takes kNow's year,
    // 2026.
    EXPECT_EQ(entries[1].time.tm_year, 2026 - 1900);
    // A December date after today's can only be last year's.
    EXPECT_EQ(entries[3].time.tm_year, 2025 - 1900);
    EXPECT_TRUE(entries[4].is_dir);
    // A DOS line has no owner field, and "0" is what the entry holds instead.
    EXPECT_EQ(entries[4].owner, "0");
    // 10:15PM becomes hour 22 on the 24-hour clock.
    EXPECT_EQ(entries[4].time.tm_hour, 22);
    EXPECT_EQ(entries[5].size, 1024u);
    EXPECT_EQ(entries[0].when, 1709251200);  // 2024-03-01 00:00 GMT, whatever the time zone
}

TEST(FtpListing, SortsByNameSizeAndTime) {
    const char* listing =
        "drwxr-xr-x 2 f f 4096 Mar  1  2024 beta\n"
        "-rw-r--r-- 1 f f   30 Mar  2  2024 Alpha\n"
        "-rw-r--r-- 1 f f   10 Mar  3  2024 gamma\n"
        "drwxr-xr-x 2 f f 4096 Mar  4  2024 delta\n";
    auto entries = dir_list_parse(listing, kNow);
    // A false second argument gives ascending order; true gives descending, as the Time case below
    // shows (Mar 4 first).
    dir_list_sort(entries, false, DirSortKey::Name);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Alpha", "beta/", "delta/", "gamma"}));
    // The expected orders show directories ranking below every file by size, despite their 4096.
    // Equal directories keep their earlier relative order, beta before delta, in both directions.
    dir_list_sort(entries, true, DirSortKey::Size);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Alpha", "gamma", "beta/", "delta/"}));
    dir_list_sort(entries, false, DirSortKey::Size);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"beta/", "delta/", "gamma", "Alpha"}));
    dir_list_sort(entries, true, DirSortKey::Time);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"delta/", "gamma", "Alpha", "beta/"}));
    auto kept = entries;
    // With DirSortKey::None the list is left exactly as the previous sort left it.
    dir_list_sort(entries, false, DirSortKey::None);
    EXPECT_EQ(names(entries), names(kept));
}

TEST(ModeParse, ListingModes) {
    // In these expectations an s, S or t in an execute place sets both its special bit and that
    // execute bit. That is why "r-S" counts as 5 in the group digit and the whole gives 07755.
    EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 07755);
    EXPECT_EQ(mode_parse("drwxr-xr-x"), 0755);
    EXPECT_EQ(mode_parse("----------"), 0);
    // An eleventh character after the nine permission places is ignored.
    EXPECT_EQ(mode_parse("-rw-r--r--@"), 0644);
    // With only nine characters the string is too short and gives 0.
    EXPECT_EQ(mode_parse("-rwxr-xr-"), 0);
}

}  // namespace
