// URL blacklist: the layouts against the schema, reading category lists, matching at label
// boundaries and by path prefix, the allow/block order, and a database of a million domains.
#include "filters/urlbl.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "filters_fixture.h"

namespace {

namespace fs = std::filesystem;

/// A database directory that removes itself.
struct ListDir {
    // mkdtemp fills in the XXXXXX of a writable array and creates a new directory. The destructor
    // removes the whole tree, lists included.
    fs::path root;
    ListDir() {
        char pattern[] = "/tmp/urlbl-test-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~ListDir() { fs::remove_all(root); }
    void write(const std::string& category, const std::string& file, const std::string& text) {
        fs::create_directories(root / category);
        // Binary mode writes "\r\n" byte for byte, so the reader's handling of CR can be tested.
        std::ofstream(root / category / file, std::ios::binary) << text;
    }
};

TEST(UrlblSchema, LayoutsMatchSectionXml) {
    URLBLSection section(shipped_schema());
    expect_layout(section.globals, URLBLSection::global_layout(), "urlblacklist globals");
    ASSERT_EQ(section.subsections.size(), 2U);
    for (const auto& list : section.subsections)
        expect_layout(list.fields, URLBLSection::item_layout(), "urlblacklist " + list.name);
}

TEST(UrlblCategory, DomainsAtLabelBoundariesAndPathPrefixes) {
    ListDir dir;
    // Mixed case, CRLF endings, blank and whitespace-only lines, and a trailing dot. Only the
    // three names are expected to be listed.
    dir.write("gambling", "domains", "Casino.TEST\r\n\n   \nbet.example.\nboth.test\n");
    dir.write("gambling", "urls",
              "games.test/Poker/\r\ngames.test/dice\nwhole.test\nboth.test/only/\n\n");
    // A last line without a line end must still be read.
    dir.write("news", "domains", "news.test");  // no final line end
    dir.write("news", "urls", "");
    // A directory without lists still counts as a category, while a plain file at the top does
    // not. That is why the count below is 3.
    fs::create_directories(dir.root / "empty");
    std::ofstream(dir.root / "not-a-category") << "x.test\n";
    auto database = urlbl_database_read(dir.root.string());
    ASSERT_TRUE(database);
    ASSERT_EQ(database->size(), 3U);
    const BlacklistCategory& gambling = database->at("gambling");
    struct Case {
        const char* host;
        const char* path;
        bool listed;
    } cases[] = {
        {"casino.test", "/", true},
        {"www.casino.test", "/any/thing", true},
        {"notcasino.test", "/", false},  // same characters inside a label
        {"test", "/", false},
        {"bet.example", "/", true},
        {"games.test", "/poker/table", true},  // prefixes ignore letter case
        {"games.test", "/POKER/", true},
        {"games.test", "/dice", true},
        {"www.games.test", "/dice", true},
        {"games.test", "/", false},
        {"games.test", "/pok", false},
        {"whole.test", "/x", true},         // a urls line without a path lists every path
        {"both.test", "/elsewhere", true},  // listed whole in domains, and stays whole
        {"", "/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gambling.matches(c.host, c.path), c.listed) << c.host << c.path;
    EXPECT_TRUE(database->at("news").matches("a.news.test", "/"));
    EXPECT_EQ(database->at("empty").size(), 0U);
    // A directory that does not exist gives no database rather than an empty one.
    EXPECT_FALSE(urlbl_database_read((dir.root / "missing").string()));
}

struct Fixture {
    ListDir dir;
    URLBLSection section{shipped_schema()};

    // Writes two categories, points the section at the directory through its global, and then
    // calls load, which reads the database.
    Fixture(bool allow_first, const std::string& items) {
        dir.write("gambling", "domains", "casino.test\n");
        dir.write("news", "domains", "news.test\n");
        filters_load(section, "urlblacklist",
                     std::string("<enabled>true</enabled><order>") +
                         (allow_first ? "true" : "false") + "</order><directory>" +
                         dir.root.string() + "</directory>" + items);
        section.load();
    }

    /// The comment of the refusing entry, "default" or "pass", and the recorded category.
    std::string verdict(const std::string& request) {
        auto c = filters_client(request);
        // check runs under a read lock on the section.
        SectionLock lock(section, SectionLock::Read);
        const URLBL* blocker = section.check(*c);
        // CATEGORY holds the category matched even when the request passes, as "pass news" below
        // shows.
        const std::string category = c->txn.variables["CATEGORY"];
        if (blocker == nullptr) return "pass " + category;
        if (blocker == &section.default_entry()) return "default " + category;
        return blocker->comment + " " + category;
    }
};

std::string entry(const std::string& tag, const std::string& comment,
                  const std::string& blacklists) {
    return "<" + tag + "><enabled>true</enabled><comment>" + comment + "</comment><blacklists>" +
           blacklists + "</blacklists></" + tag + ">";
}

std::string get(const std::string& url) {
    // The category lookup goes by the host in the absolute URL, not by the fixed "Host: x" header.
    return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(UrlblOrder, BlockFirstAndAllowFirst) {
    Fixture block_first(false,
                        entry("block", "bad", "gambling,news") + entry("allow", "fine", "news"));
    EXPECT_EQ(block_first.verdict(get("http://www.casino.test/")), "bad gambling");
    // Uppercase letters and a trailing dot in the host are normalized before matching.
    EXPECT_EQ(block_first.verdict(get("http://WWW.CASINO.TEST./")), "bad gambling");
    EXPECT_EQ(block_first.verdict(get("http://notcasino.test/")), "pass ");
    // Matched by both lists: admitted, and the record still names the category.
    EXPECT_EQ(block_first.verdict(get("http://news.test/")), "pass news");

    Fixture allow_first(true, entry("allow", "ok", "news") + entry("block", "bad", "gambling"));
    EXPECT_EQ(allow_first.verdict(get("http://news.test/")), "pass news");
    EXPECT_EQ(allow_first.verdict(get("http://other.test/")), "default ");

    Fixture nothing_allowed(true, "");
    EXPECT_EQ(nothing_allowed.verdict(get("http://other.test/")), "default ");
    // categories() counts the loaded lists even when no entry names them.
    EXPECT_EQ(nothing_allowed.section.categories(), 2U);
}

TEST(UrlblOrder, DisabledEntriesAndUnknownCategoriesNeverMatch) {
    Fixture f(false,
              "<block><enabled>false</enabled><comment>off</comment><blacklists>gambling"
              "</blacklists></block>" +
                  entry("block", "other", "Gambling,missing"));
    EXPECT_EQ(f.verdict(get("http://casino.test/")), "pass ");
}

// Load time and memory of a large list; run with FRELLA_URLBL_MILLION=1.
TEST(UrlblScale, MillionDomains) {
    // Only runs when the variable is set, because it writes and loads a million lines.
    if (getenv("FRELLA_URLBL_MILLION") == nullptr) GTEST_SKIP() << "FRELLA_URLBL_MILLION unset";
    ListDir dir;
    {
        fs::create_directories(dir.root / "big");
        std::ofstream out(dir.root / "big" / "domains");
        // int64_t keeps the product in range: 999999 * 7919 is about 7.9e9, beyond a 32-bit int.
        for (int i = 0; i < 1000000; ++i)
            out << "host" << int64_t{i} * 7919 % 1000003 << ".example-" << i % 97 << ".test\n";
    }
    // Reads the resident page count, the second field of /proc/self/statm, and converts it to KiB.
    // It gives 0 if the file cannot be opened or parsed.
    auto rss = [] {
        long pages = 0, resident = 0;
        FILE* f = fopen("/proc/self/statm", "r");
        if (f != nullptr && fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        if (f != nullptr) fclose(f);
        return resident * sysconf(_SC_PAGESIZE) / 1024;
    };
    const long before = rss();
    const auto start = std::chrono::steady_clock::now();
    auto database = urlbl_database_read(dir.root.string());
    const auto loaded = std::chrono::steady_clock::now();
    const long after = rss();
    ASSERT_TRUE(database);
    const BlacklistCategory& big = database->at("big");
    EXPECT_EQ(big.size(), 1000000U);
    int found = 0;
    for (int i = 0; i < 100000; ++i)
        found += big.matches("www.host" + std::to_string(int64_t{i} * 7919 % 1000003) +
                                 ".example-" + std::to_string(i % 97) + ".test",
                             "/");
    const auto looked = std::chrono::steady_clock::now();
    EXPECT_EQ(found, 100000);
    using ms = std::chrono::milliseconds;
    // Time and memory are printed for the reader, not asserted.
    printf("load %lld ms, rss +%ld KiB, 100000 lookups %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<ms>(loaded - start).count()),
           after - before,
           static_cast<long long>(std::chrono::duration_cast<ms>(looked - loaded).count()));
}

}  // namespace
