// Category profiles: the MX answer parser, the record format, the bounded cache and its file,
// the layouts against the schema and the two passes of the entries.
#include "filters/cprofiles.h"

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "filters_fixture.h"

namespace {

namespace fs = std::filesystem;

// Builds the wire form of a name: each non-empty dot-separated label gets a one-byte length prefix
// and a zero byte ends the name, so "mail.example.test" becomes 4 "mail" 7 "example" 4 "test" 0.
// Doubled or trailing dots add no empty labels.
std::string dns_name(const std::string& name) {
    std::string out;
    std::stringstream labels(name);
    std::string label;
    while (std::getline(labels, label, '.'))
        if (!label.empty()) out += static_cast<char>(label.size()) + label;
    return out + '\0';
}

// Writes v as two bytes, high byte first: u16(300) gives the bytes 1 and 44. Only the low 16 bits
// are kept.
std::string u16(int v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// One answer record: two fixed name bytes, the type, class 1, four fixed bytes, then the data
// length as u16 and the data. A test can corrupt a record by editing that length field.
std::string record(int type, const std::string& data) {
    return "\xc0\x0c" + u16(type) + u16(1) + std::string("\0\0\0\x3c", 4) + u16(data.size()) + data;
}

// The record data is the preference as u16 followed by the exchange in wire form. The preference
// is the score the parser reports.
std::string mx(int preference, const std::string& exchange) {
    return record(15, u16(preference) + dns_name(exchange));
}

/// An answer to "site.test.cat.test MX" holding records.
std::string answer(const std::vector<std::string>& records) {
    // Six u16 header fields, the fourth being the record count, then the question name and its two
    // u16 fields. The records are appended unchanged, so malformed ones reach the parser exactly
    // as built.
    std::string out = u16(1) + u16(0x8180) + u16(1) + u16(records.size()) + u16(0) + u16(0);
    out += dns_name("site.test.cat.test") + u16(15) + u16(1);
    for (const auto& r : records) out += r;
    return out;
}

// Zeroes the scores before each call, so a slot left from an earlier parse cannot pass as a new
// result.
int parse(const std::string& packet, CategoryScores& scores) {
    scores.fill(0);
    return cprofiles_mx_parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()),
        scores);
}

// Only exchanges that name a category count. "news" and "social" score their preferences, while
// the multi-label exchange and the type-1 record are skipped, giving a count of 2.
TEST(CprofilesMx, CategoryRecordsGiveScores) {
    CategoryScores scores{};
    EXPECT_EQ(parse(answer({mx(50, "news"), mx(10, "social"), mx(7, "mail.example.test"),
                            record(1, "\x7f\0\0\x01")}),
                    scores),
              2);
    // Every other slot must stay zero, so a skipped record that leaked a score shows up here.
    for (int i = 0; i < CONNECTION_CATEGORIES; ++i)
        EXPECT_EQ(scores[i], i == 21 ? 50 : i == 26 ? 10 : 0) << i;
    // An answer with no category exchange returns 0.
    EXPECT_EQ(parse(answer({mx(5, "mail.example.test")}), scores), 0);
}

TEST(CprofilesMx, MalformedPacketsStopAtTheirEnd) {
    CategoryScores scores{};
    const std::string good = answer({mx(50, "news")});
    // Every cut of a good answer reads nothing past its end.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_EQ(parse(good.substr(0, n), scores), 0) << n;
    // An exchange whose name runs past its record, a pointer out of the packet, a record that
    // claims more data than there is.
    std::string past = answer({record(15, u16(9) + "\x04news")}) + u16(0) + "\x00";
    // The exchange "\x04news" has no closing zero inside its record, so reading on would take the
    // bytes appended after the answer. The parser must stop at the record's end and find nothing.
    EXPECT_EQ(parse(past, scores), 0);
    EXPECT_EQ(parse(answer({record(15, u16(9) + "\xc0\xff")}), scores), 0);
    std::string long_claim = answer({mx(1, "news")});
    // The data is the last 8 bytes: 2 for the preference and 6 for "\x04news\0". So size - 9 is
    // the low byte of the data length, and setting it to 0x7f claims 127 bytes where only 8
    // remain.
    long_claim[long_claim.size() - 9] = '\x7f';
    EXPECT_EQ(parse(long_claim, scores), 0);
}

TEST(CprofilesRecord, WholeRecordsOnly) {
    // Builds "0,1,...,31": the 32 scores a whole record needs, each equal to its index so that
    // r->second[31] checks the last one.
    std::string scores = "0";
    for (int i = 1; i < 32; ++i) scores += "," + std::to_string(i);
    auto r = cprofiles_record_parse("Site.test\t" + scores);
    ASSERT_TRUE(r);
    // The name keeps its case as written.
    EXPECT_EQ(r->first, "Site.test");
    EXPECT_EQ(r->second[31], 31);
    // Two spaces in place of the tab and a trailing carriage return are still accepted.
    EXPECT_TRUE(cprofiles_record_parse("site.test  " + scores + "\r"));
    // Rejected in turn: 3 scores, 33 scores, an empty name, no scores, a non-numeric last score
    // (",30,x") and a 1100-character name.
    for (const std::string& bad :
         {std::string("site.test\t1,2,3"), "site.test\t" + scores + ",32", "\t" + scores,
          std::string("site.test"), "site.test\t" + scores.substr(0, scores.size() - 2) + "x",
          std::string(1100, 'a') + "\t" + scores})
        EXPECT_FALSE(cprofiles_record_parse(bad)) << bad;
}

TEST(CprofilesRange, BoundsFromTheLastDash) {
    // The text splits at its last dash. With no dash both bounds are the one number, and "-1"
    // reads its empty low bound as 0.
    EXPECT_EQ(cprofiles_range("40-60"), std::make_pair(40, 60));
    EXPECT_EQ(cprofiles_range("0"), std::make_pair(0, 0));
    EXPECT_EQ(cprofiles_range("-1"), std::make_pair(0, 1));
    // Empty text has no bound and yields nothing.
    EXPECT_FALSE(cprofiles_range(""));
}

// Scores with only slot 21 set, the slot the entries tests also fill for news.
CategoryScores scores_of(int news) {
    CategoryScores s{};
    s[21] = news;
    return s;
}

TEST(CprofilesCache, CopiesAreKeptAfterAPurgeAndTheCacheIsBounded) {
    CategoryCache cache;
    // Names match regardless of case: inserted as "Site.Test", found as "site.test" and purged as
    // "SITE.test".
    cache.insert("Site.Test", scores_of(50));
    // find returns its own copy of the scores, which must stay readable after the purge below
    // drops the entry.
    auto copy = cache.find("site.test");
    cache.purge("SITE.test");
    ASSERT_TRUE(copy);
    EXPECT_EQ((*copy)[21], 50);
    EXPECT_FALSE(cache.find("site.test"));
    // Inserting kMax + 5 names into the empty cache evicts the five oldest, h0 to h4. It keeps
    // exactly kMax entries, including the newest.
    for (size_t i = 0; i < CategoryCache::kMax + 5; ++i) cache.insert("h" + std::to_string(i), {});
    EXPECT_EQ(cache.size(), CategoryCache::kMax);
    EXPECT_FALSE(cache.find("h0"));
    EXPECT_TRUE(cache.find("h" + std::to_string(CategoryCache::kMax + 4)));
    // A failure recorded at 100 is recent up to 100 + kFailureSeconds - 1 and no longer at 100 +
    // kFailureSeconds.
    cache.failure_add("gone.test", 100);
    EXPECT_TRUE(cache.failure_recent("gone.test", 100 + CategoryCache::kFailureSeconds - 1));
    EXPECT_FALSE(cache.failure_recent("gone.test", 100 + CategoryCache::kFailureSeconds));
}

TEST(CprofilesCache, ASitePurgedAndLearntAgainKeepsOnePlaceInTheEvictionOrder) {
    CategoryCache cache;
    // 2 * kMax + 100 rounds of learning and purging one name. If each round left a stale place in
    // the eviction order, order_size would grow past the bound checked below.
    for (size_t i = 0; i < 2 * CategoryCache::kMax + 100; ++i) {
        cache.insert("again.test", scores_of(static_cast<int>(i % 100)));
        cache.purge("again.test");
    }
    cache.insert("again.test", scores_of(7));
    EXPECT_EQ(cache.size(), 1u);
    // The last insert wins and is the only live entry.
    EXPECT_EQ((*cache.find("again.test"))[21], 7);
    EXPECT_LE(cache.order_size(), 2 * CategoryCache::kMax + 16);
}

struct TempDir {
    fs::path root;
    TempDir() {
        // mkdtemp replaces the X's in place with a unique new directory, so each test gets its
        // own. The destructor removes it with all its contents.
        char pattern[] = "/tmp/cprofiles-test-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(root); }
};

TEST(CprofilesCache, SavedFileReplacesALongerOneAndReadsBackWhole) {
    TempDir dir;
    const fs::path file = dir.root / "cprofiles.cache";
    // Pre-writes a longer file: 5000 'x' characters and a stale record. Writing over it in place
    // without truncating would leave 'x' bytes and fail the checks below.
    std::ofstream(file) << std::string(5000, 'x') << "\nstale.test\t" << std::string(63, '1');
    CategoryCache cache;
    cache.insert("a.test", scores_of(50));
    cache.insert("b.test", scores_of(-1));
    ASSERT_TRUE(cache.save(dir.root.string()));
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    // The saved file starts with a newline, not with leftover bytes, and no cprofiles.cache.new
    // file is left beside it.
    EXPECT_EQ(text.str().front(), '\n');
    EXPECT_EQ(text.str().find('x'), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.root / "cprofiles.cache.new"));

    // Read back twice (two starts): the same records, no duplicates.
    CategoryCache again;
    // Reading the same file twice gives 2 records each time, yet the cache still holds 2 entries,
    // so a second read does not duplicate. The -1 score reads back as a record too.
    EXPECT_EQ(again.file_read(file.string()), 2);
    EXPECT_EQ(again.file_read(file.string()), 2);
    EXPECT_EQ(again.size(), 2U);
    EXPECT_EQ((*again.find("a.test"))[21], 50);
    // A file that does not exist returns -1.
    EXPECT_EQ(again.file_read((dir.root / "missing").string()), -1);
}

struct Fixture {
    CProfilesSection section{shipped_schema()};
    // Each fixture loads an enabled section followed by the given entries.
    explicit Fixture(const std::string& entries) {
        filters_load(section, "cProfiles", "<enabled>true</enabled>" + entries);
    }
    /// The profiles after the given pass for a site scoring news in news.
    std::string profiles(int news, int pass, const std::string& start = "") {
        // Starts from the given comma list of profiles, with only the news category set, runs one
        // pass and joins the resulting profiles with commas in their final order.
        auto c = filters_get("http://site.test/");
        c->profiles = StringList(start, ',');
        c->txn.categories.fill(0);
        c->txn.categories[21] = news;
        section.check_profiles(*c, pass);
        std::string out;
        for (const std::string& p : c->profiles) out += (out.empty() ? "" : ",") + p;
        return out;
    }
};

// Wraps the given fields in one enabled entry.
std::string cprofile(const std::string& fields) {
    return "<cprofile><enabled>true</enabled>" + fields + "</cprofile>";
}

TEST(CprofilesSchema, LayoutsMatchSectionXml) {
    CProfilesSection section(shipped_schema());
    expect_layout(section.globals, CProfilesSection::global_layout(), "cProfiles globals");
    // The section has exactly one list of entries.
    ASSERT_EQ(section.subsections.size(), 1U);
    expect_layout(section.subsections[0].fields, CProfilesSection::item_layout(),
                  "cProfiles entries");
}

TEST(CprofilesEntries, RangesAndTwoPasses) {
    // The first entry adds newsy (named twice) and removes plain when news is in 40-60. The second
    // applies only with profile newsy and news at exactly 50, beside an unknown name, and adds
    // second. The third and fourth have an empty name list or an empty range and must never add.
    Fixture f(cprofile("<categorynames>news</categorynames><scorerange>40-60</scorerange>"
                       "<addprofiles>newsy,newsy</addprofiles><removeprofiles>plain"
                       "</removeprofiles>") +
              cprofile("<profiles>newsy</profiles><categorynames>bogus,news</categorynames>"
                       "<scorerange>50</scorerange><addprofiles>second</addprofiles>") +
              cprofile("<categorynames></categorynames><scorerange>0-100</scorerange>"
                       "<addprofiles>never</addprofiles>") +
              cprofile("<categorynames>news</categorynames><scorerange></scorerange>"
                       "<addprofiles>never</addprofiles>"));
    // Pass 0 at 50: plain goes and newsy is added once despite being listed twice. The second
    // entry, tied to a profile, is not applied.
    EXPECT_EQ(f.profiles(50, 0, "plain,x"), "x,newsy");
    // 70 is outside 40-60, so nothing changes.
    EXPECT_EQ(f.profiles(70, 0, "plain"), "plain");
    // The second pass takes the conditional entry too, once its condition holds.
    EXPECT_EQ(f.profiles(50, 1, "newsy"), "newsy,second");
    EXPECT_EQ(f.profiles(50, 1, ""), "newsy,second");  // entries see what earlier ones added
    // -1 is outside both ranges, so no entry applies.
    EXPECT_EQ(f.profiles(-1, 1, ""), "");
}

TEST(CprofilesSearch, AnUnansweredSiteIsRememberedAsFailed) {
    Fixture f("");
    // Uses a zone under the reserved .invalid domain, so the lookup gets no answer.
    filters_load(f.section, "cProfiles", "<enabled>true</enabled><zone>cat.invalid</zone>");
    EXPECT_FALSE(f.section.cp_cache_search("nowhere.test"));
    // The failure is checked at the monotonic clock's current second, so the section must time
    // failures on that clock for the window to include now.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_TRUE(f.section.cache().failure_recent("nowhere.test", now.tv_sec));
}

}  // namespace
