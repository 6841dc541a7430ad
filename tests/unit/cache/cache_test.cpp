// The cache store and its freshness rules: layouts, dates, what may be kept, freshness from the
// answer's headers, readers following a writer, and journal lines.
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../config/config_fixture.h"
#include "cache/journal.h"
#include "http/header.h"
#include "net/filebuf.h"

namespace {

TEST(CacheSchema, LayoutsMatchSectionXml) {
    CacheSection cache(shipped_schema());
    expect_layout(cache.globals, CacheSection::global_layout(), "cache globals");
    ASSERT_EQ(cache.subsections.size(), 2U);
    expect_layout(cache.subsections[0].fields, CacheSection::store_layout(), "cache stores");
    expect_layout(cache.subsections[1].fields, CacheSection::refresh_layout(), "refresh rules");
}

TEST(CacheDates, ParsedAsGmtWhateverTheZone) {
    // The same instant in every zone, daylight saving or not.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(cache_parse_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777) << zone;
        EXPECT_EQ(cache_parse_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777) << zone;
        EXPECT_EQ(cache_parse_date("Sun Nov  6 08:49:37 1994"), 784111777) << zone;
        EXPECT_EQ(cache_parse_date("Sun, 29 Mar 2026 01:30:00 GMT"), 1774747800) << zone;
    }
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(cache_parse_date("0"), 0);
    EXPECT_EQ(cache_parse_date(""), 0);
    EXPECT_EQ(cache_parse_date("Sun, 06 Nov 1994 08:49:37 GMT trailing"), 0);
}

std::unique_ptr<HttpHeader> response(const std::string& lines, int length = 5) {
    std::string text =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + lines + "\r\n";
    return http_header_parse_response(text);
}

std::unique_ptr<HttpHeader> request(const std::string& lines, const std::string& path = "/x") {
    return http_header_parse_request("GET http://h" + path + " HTTP/1.1\r\nHost: h\r\n" + lines +
                                     "\r\n");
}

TEST(CacheShareable, OnlyAnswersEveryUserMayGet) {
    struct Case {
        const char* request;
        const char* response;
        bool keep;
    } cases[] = {
        {"", "Cache-Control: max-age=60\r\n", true},
        {"", "Cache-Control: max-age=60, private\r\n", false},
        {"", "Cache-Control: PRIVATE=\"x\"\r\n", false},
        {"", "Cache-Control: no-store\r\n", false},
        {"", "Cache-Control: max-age=1\r\nCache-Control: no-store\r\n", false},
        {"", "Cache-Control: no-cache\r\n", false},
        {"", "Set-Cookie: a=b\r\n", false},
        {"Authorization: Basic eDp5\r\n", "", false},
        {"", "Vary: Accept-Encoding\r\n", true},
        {"", "Vary: accept-encoding, User-Agent\r\n", true},
        {"", "Vary: *\r\n", false},
        {"", "Vary: User-Agent, *\r\n", false},
        {"", "Vary: Cookie\r\n", false},
        {"", "Vary: X-Forwarded-For\r\n", false},
        {"", "Vary: User-Agent\r\nX-Filtrella-Varied: User-Agent: a\r\n", false},
    };
    for (const Case& c : cases) {
        auto req = request(c.request);
        auto resp = response(c.response);
        ASSERT_TRUE(req && resp);
        EXPECT_EQ(cache_shareable(*req, *resp, false), c.keep) << c.request << c.response;
    }
    auto resp = response("Cache-Control: no-cache\r\n");
    EXPECT_TRUE(cache_shareable(*request(""), *resp, true));
}

TEST(CacheVary, RecordedRequestValuesMatchExactly) {
    struct Case {
        const char* vary;
        const char* stored_request;
        const char* request;
        bool match;
    } cases[] = {
        {"User-Agent", "User-Agent: a/1\r\n", "User-Agent: a/1\r\n", true},
        {"User-Agent", "User-Agent: a/1\r\n", "User-Agent: a/2\r\n", false},
        {"User-Agent", "User-Agent: a/1\r\n", "", false},
        {"User-Agent", "", "", true},
        {"User-Agent", "", "User-Agent: a/1\r\n", false},
        {"Accept-Language, Accept-Encoding", "Accept-Language: de\r\n",
         "Accept-Language: de\r\nAccept-Encoding: gzip\r\n", true},
        {"Accept-Language", "Accept-Language: de\r\nAccept-Language: en\r\n",
         "Accept-Language: de\r\n", false},
        {"X-Mode, Accept-Language", "X-Mode: a: b\r\nAccept-Language: de\r\n",
         "X-Mode: a: b\r\nAccept-Language: de\r\n", true},
        {"X-Mode, Accept-Language", "X-Mode: a: b\r\nAccept-Language: de\r\n",
         "X-Mode: a: b\r\nAccept-Language: en\r\n", false},
    };
    for (const Case& c : cases) {
        auto answer = response(std::string("Vary: ") + c.vary + "\r\n");
        auto first = request(c.stored_request);
        ASSERT_TRUE(answer && first);
        std::string raw = answer->raw;
        raw.insert(raw.size() - 2, cache_varied_lines(*first, *answer));
        auto stored = http_header_parse_response(raw);
        auto later = request(c.request);
        ASSERT_TRUE(stored && later);
        EXPECT_EQ(cache_vary_matches(*stored, *later), c.match)
            << c.vary << " | " << c.stored_request << " | " << c.request;
    }
    // A stored answer whose Vary names a header without a recorded value matches nobody.
    EXPECT_FALSE(cache_vary_matches(*response("Vary: User-Agent\r\n"), *request("")));
}

TEST(CacheCacheable, RequestsAndAnswers) {
    EXPECT_TRUE(cacheable(*request("")));
    EXPECT_FALSE(cacheable(*request("Range: bytes=0-1\r\n")));
    EXPECT_FALSE(cacheable(*request("Authorization: Basic eDp5\r\n")));
    EXPECT_FALSE(cacheable(*http_header_parse_request("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")));
    EXPECT_FALSE(cacheable(*http_header_parse_request("POST http://h/x HTTP/1.1\r\n\r\n")));
    EXPECT_TRUE(cacheable(*response("")));
    EXPECT_FALSE(cacheable(*response("", 0)));
    EXPECT_FALSE(cacheable(*http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n")));
    EXPECT_FALSE(cacheable(
        *http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")));
    EXPECT_FALSE(cacheable(*http_header_parse_response(
        "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 5\r\n\r\n")));
}

/// A memory cache with one refresh rule.
class CacheStore : public ::testing::Test {
protected:
    void SetUp() override {
        cache = std::make_unique<CacheSection>(shipped_schema());
        cache->load(xml_doc("<filtrella><cache><caching>true</caching><refresh>"
                            "<enabled>true</enabled><max_age>1000</max_age>"
                            "<default_age>100</default_age><lm_factor>10</lm_factor>"
                            "<min_age>0</min_age></refresh></cache></filtrella>")
                        .get(),
                    3);
    }
    void TearDown() override { CacheSection::clock_shift(-shifted); }
    void age(int64_t seconds) {
        CacheSection::clock_shift(seconds);
        shifted += seconds;
    }
    /// Stores body under url with the answer's extra header lines.
    void store(const std::string& url, const std::string& lines, const std::string& body) {
        std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n" + lines + "\r\n";
        CacheRef ref = cache->cache_open(nullptr, url, text, CACHE_WRITING);
        ASSERT_TRUE(ref);
        ASSERT_TRUE(cache->add(ref->get(), body));
        ref->close(true);
    }
    /// The flags of url's object when opened offline, or -1 when there is none.
    int64_t flags(const std::string& url) {
        CacheRef ref = cache->cache_open(nullptr, url, {}, CACHE_OFFLINE);
        return ref ? cache->flag_get(ref->get()) : -1;
    }

    std::unique_ptr<CacheSection> cache;
    int64_t shifted = 0;
};

TEST_F(CacheStore, FreshnessFromTheAnswersHeaders) {
    const std::string recent = http_date(CacheSection::now() - 100);
    const std::string old = http_date(CacheSection::now() - 10 * 86400);
    struct Case {
        const char* name;
        std::string lines;
        int64_t later;  ///< seconds after storing
        bool expired;
    } cases[] = {
        {"max-age", "Cache-Control: max-age=60\r\n", 30, false},
        {"max-age passed", "Cache-Control: max-age=60\r\n", 61, true},
        {"max-age=0", "Cache-Control: max-age=0\r\n", 1, true},
        {"must-revalidate after a blank", "Cache-Control: max-age=60, must-revalidate\r\n", 0,
         true},
        {"expires ahead", "Expires: " + http_date(CacheSection::now() + 50) + "\r\n", 40, false},
        {"expires not a date", "Expires: 0\r\n", 0, true},
        {"no expiry at all", "", 0, true},
        {"Last-Modified ten days old, factor 10 %", "Last-Modified: " + old + "\r\n", 90, false},
        {"past the rule's default age", "Last-Modified: " + old + "\r\n", 101, true},
        {"Last-Modified just now", "Last-Modified: " + recent + "\r\n", 11, true},
        {"past the rule's max age", "Cache-Control: max-age=5000\r\n", 1001, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string url = "http://h:80/f" + std::to_string(n++);
        store(url, c.lines, "hello");
        age(c.later);
        int64_t f = flags(url);
        ASSERT_GE(f, 0) << c.name;
        EXPECT_EQ((f & CACHE_EXPIRED) != 0, c.expired) << c.name;
        age(-c.later);
    }
}

TEST_F(CacheStore, RequestCacheControlAsksForValidation) {
    store("http://h:80/r", "Cache-Control: max-age=60\r\n", "hello");
    struct Case {
        const char* control;
        int64_t later;
        bool validate;
    } cases[] = {
        {"", 10, false},
        {"no-cache", 10, true},
        {"max-age=5", 10, true},
        {"max-age=50", 10, false},
        {"min-fresh=55", 10, true},
        {"max-stale=100", 100, false},
        {"max-stale=10", 100, true},
        {"max-stale", 100, false},
    };
    for (const Case& c : cases) {
        age(c.later);
        CacheRef ref = cache->cache_open(nullptr, "http://h:80/r", {}, CACHE_OFFLINE);
        ASSERT_TRUE(ref);
        std::string line = *c.control ? std::string("Cache-Control: ") + c.control + "\r\n" : "";
        EXPECT_EQ(cache->check(ref->get(), *request(line)), c.validate) << c.control;
        age(-c.later);
    }
}

TEST_F(CacheStore, ReaderFollowsTheWriterAndStopsWhenItGivesUp) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nCache-Control: max-age=60\r\n\r\n";
    CacheRef writer = cache->cache_open(nullptr, "http://h:80/w", text, CACHE_WRITING);
    ASSERT_TRUE(writer);
    // A second writer for the same URL is refused while the first one holds it.
    EXPECT_FALSE(cache->cache_open(nullptr, "http://h:80/w", text, CACHE_WRITING));
    CacheRef reader = cache->cache_open(nullptr, "http://h:80/w", {}, 0);
    ASSERT_TRUE(reader);
    Filebuf body;
    std::thread follow(
        [&] { EXPECT_EQ(cache->read_filebuf(reader->get(), body), CacheRead::Complete); });
    ASSERT_TRUE(cache->add(writer->get(), "01234"));
    ASSERT_TRUE(cache->add(writer->get(), "56789"));
    writer->close(true);
    follow.join();
    EXPECT_EQ(body.view(), "0123456789");

    // A write closed before its declared length is dropped; its reader is told.
    writer = cache->cache_open(nullptr, "http://h:80/cut", text, CACHE_WRITING);
    reader = cache->cache_open(nullptr, "http://h:80/cut", {}, 0);
    ASSERT_TRUE(writer && reader);
    Filebuf partial;
    std::thread cut(
        [&] { EXPECT_EQ(cache->read_filebuf(reader->get(), partial), CacheRead::Cut); });
    ASSERT_TRUE(cache->add(writer->get(), "012"));
    writer.reset();
    cut.join();
    reader.reset();
    EXPECT_FALSE(cache->exists("http://h:80/cut"));
    // More than declared is never kept either.
    writer = cache->cache_open(nullptr, "http://h:80/long", text, CACHE_WRITING);
    EXPECT_FALSE(cache->add(writer->get(), "0123456789x"));
    writer.reset();
    EXPECT_FALSE(cache->exists("http://h:80/long"));
}

TEST_F(CacheStore, VariantsOfOneUrlAreKeptSideBySide) {
    // The body a request for the path gets from the cache, or "none".
    auto body_for = [&](const std::string& path, const std::string& lines) -> std::string {
        CacheSection::RequestOpen open =
            cache->open_for_request(nullptr, *request(lines, path), false);
        if (!open.ref) return "none";
        Filebuf body;
        EXPECT_EQ(cache->read_filebuf(open.ref->get(), body), CacheRead::Complete);
        return std::string(body.view());
    };
    const std::string agents = "http://h:80/agents";
    // One more agent than a URL keeps variants for: the one used least recently goes.
    for (size_t i = 0; i <= CACHE_MAX_VARIANTS; ++i) {
        const std::string n = std::to_string(i);
        store(agents,
              "Cache-Control: max-age=60\r\nVary: User-Agent\r\n" + std::string(kVariedLine) +
                  ": User-Agent: a/" + n + "\r\n",
              "body" + n);
        age(1);
    }
    EXPECT_EQ(body_for("/agents", "User-Agent: a/0\r\n"), "none");
    for (size_t i = 1; i <= CACHE_MAX_VARIANTS; ++i)
        EXPECT_EQ(body_for("/agents", "User-Agent: a/" + std::to_string(i) + "\r\n"),
                  "body" + std::to_string(i));
    EXPECT_EQ(body_for("/agents", ""), "none");

    // By coding: a coded variant goes to the clients that take its coding, the plain one to the
    // others; while only the coded one is kept, it is decoded for them.
    const std::string coded = "http://h:80/coded";
    const std::string by_coding = "Cache-Control: max-age=60\r\nVary: Accept-Encoding\r\n";
    store(coded, by_coding + "Content-Encoding: gzip\r\n", "gzip!");
    EXPECT_EQ(body_for("/coded", ""), "gzip!");
    store(coded, by_coding, "plain");
    EXPECT_EQ(body_for("/coded", "Accept-Encoding: gzip, br\r\n"), "gzip!");
    EXPECT_EQ(body_for("/coded", "Accept-Encoding: identity\r\n"), "plain");
    EXPECT_EQ(body_for("/coded", ""), "plain");
    // The same variant again replaces its older copy.
    age(1);
    store(coded, by_coding, "newer");
    EXPECT_EQ(body_for("/coded", ""), "newer");
    EXPECT_EQ(body_for("/coded", "Accept-Encoding: gzip\r\n"), "gzip!");
}

TEST_F(CacheStore, VariantsStoredAndLookedUpAtOnceNeverMix) {
    // Each thread stores its agent's variant of one URL again and again, and looks it up.
    std::atomic<int> wrong{0}, hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string agent = "a/" + std::to_string(t);
            const std::string body = "body" + std::to_string(t);
            const std::string text =
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nCache-Control: max-age=60\r\n"
                "Vary: User-Agent\r\n" +
                std::string(kVariedLine) + ": User-Agent: " + agent + "\r\n\r\n";
            auto asked = request("User-Agent: " + agent + "\r\n", "/shared");
            for (int i = 0; i < 200; ++i) {
                // Refused while another thread holds this variant for a moment.
                if (CacheRef writer =
                        cache->cache_open(nullptr, "http://h:80/shared", text, CACHE_WRITING)) {
                    cache->add(writer->get(), body);
                    writer->close(true);
                }
                CacheSection::RequestOpen open = cache->open_for_request(nullptr, *asked, false);
                if (!open.ref) continue;
                Filebuf got;
                if (cache->read_filebuf(open.ref->get(), got) != CacheRead::Complete) continue;
                hits++;
                if (got.view() != body) wrong++;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

TEST_F(CacheStore, LookupHoldsTheBodyOfACompleteCopyWhileItIsReplaced) {
    const std::string lines = "Cache-Control: max-age=60\r\n";
    store("http://h:80/x", lines, "first");
    CacheSection::RequestOpen open = cache->open_for_request(nullptr, *request(""), false);
    ASSERT_TRUE(open.ref && open.view.complete);
    // Sent from the map without the lock: the map stays while the reference is held.
    cache->invalidate_key("http://h:80/x");
    store("http://h:80/x", lines, "other");
    EXPECT_EQ(open.view.body, "first");
    EXPECT_EQ(cache->open_for_request(nullptr, *request(""), false).view.body, "other");
    // An object still written is followed instead.
    CacheRef writer = cache->cache_open(nullptr, "http://h:80/w",
                                        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + lines + "\r\n",
                                        CACHE_WRITING);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(cache->open_for_request(nullptr, *request("", "/w"), true).view.complete);
}

TEST_F(CacheStore, KeysThatCannotBeJournaledAreRefused) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
    EXPECT_FALSE(cache->cache_open(nullptr, "http://h:80/a\tb", text, CACHE_WRITING));
    EXPECT_FALSE(cache->cache_open(nullptr, "http://h:80/a\nb", text, CACHE_WRITING));
    EXPECT_FALSE(
        cache->cache_open(nullptr, "http://h:80/" + std::string(9000, 'a'), text, CACHE_WRITING));
}

/// A cache with the given options (XML elements inside <cache>) and one refresh rule.
std::unique_ptr<CacheSection> cache_with(const std::string& options) {
    auto cache = std::make_unique<CacheSection>(shipped_schema());
    cache->load(xml_doc("<filtrella><cache><caching>true</caching>" + options +
                        "<refresh><enabled>true</enabled><max_age>1000</max_age>"
                        "<default_age>100</default_age><min_age>0</min_age></refresh>"
                        "</cache></filtrella>")
                    .get(),
                3);
    return cache;
}

std::string store_xml(const std::string& path, bool md5 = true) {
    return "<store><enabled>true</enabled><path>" + path +
           "</path><size_limit>64M</size_limit><clean_amount>0</clean_amount><md5>" +
           (md5 ? "true" : "false") + "</md5></store>";
}

std::string answer_head(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: max-age=600\r\n\r\n";
}

/// Writes a whole object; false when the cache did not take it.
bool put(CacheSection& cache, const std::string& url, const std::string& body) {
    CacheRef ref = cache.cache_open(nullptr, url, answer_head(body.size()), CACHE_WRITING);
    if (!ref) return false;
    if (!cache.add(ref->get(), body)) return false;
    ref->close(true);
    return true;
}

/// A directory of its own under the system's temporary directory, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "frella-cache-XXXXXX");
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// However fast distinct answers come, the maps stay within the object cap and the memory size,
// counted before a map is made: the least recently used unheld objects make room at once,
// cleaning interval or not, and with nothing to drop an answer is not kept.
TEST(CacheCaps, MapsStayWithinTheObjectCapAndTheMemorySize) {
    auto cache =
        cache_with("<memory_size>64M</memory_size><memory_free_extra>0</memory_free_extra>");
    for (int i = 0; i < 2 * CACHE_MAX_MEMENTRIES + 500; ++i) {
        ASSERT_TRUE(put(*cache, "http://h:80/n" + std::to_string(i), "body")) << i;
        ASSERT_LE(cache->figures().mapped, CACHE_MAX_MEMENTRIES) << i;
    }
    // The newest are the ones kept.
    EXPECT_TRUE(cache->exists("http://h:80/n" + std::to_string(2 * CACHE_MAX_MEMENTRIES + 499)));

    cache = cache_with("<memory_size>100K</memory_size><memory_free_extra>0</memory_free_extra>");
    const std::string body(10000, 'b');
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(put(*cache, "http://h:80/b" + std::to_string(i), body)) << i;
        ASSERT_LE(cache->figures().mapped_bytes, 100u * 1024) << i;
    }
    // Objects in use are never dropped for room: a new one that does not fit is not kept.
    cache = cache_with("<memory_size>100K</memory_size><memory_free_extra>0</memory_free_extra>");
    CacheRef held =
        cache->cache_open(nullptr, "http://h:80/held", answer_head(60000), CACHE_WRITING);
    ASSERT_TRUE(held);
    EXPECT_FALSE(cache->cache_open(nullptr, "http://h:80/more", answer_head(60000), CACHE_WRITING));
    EXPECT_LE(cache->figures().mapped_bytes, 100u * 1024);
    held.reset();
}

// A store counts what its files take on the disk, whole blocks, not the bytes they hold: many
// small objects fill a disk many times faster than their length says.
TEST(CacheCaps, StoreCountsTheBlocksItsFilesTake) {
    TempDir dir;
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
    const uint64_t block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    auto files_take = [&] {
        uint64_t blocks = 0, rounded = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
            if (!entry.is_regular_file() || entry.path().filename() == "journal") continue;
            struct stat st {};
            EXPECT_EQ(stat(entry.path().c_str(), &st), 0);
            blocks += static_cast<uint64_t>(st.st_blocks) * 512;
            rounded += (static_cast<uint64_t>(st.st_size) + block - 1) / block * block;
        }
        return std::pair{blocks, rounded};
    };
    const std::string options = "<memory_size>64M</memory_size>" + store_xml(dir.path);
    auto cache = cache_with(options);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(put(*cache, "http://h:80/s" + std::to_string(i), "x"));
    auto [blocks, rounded] = files_take();
    ASSERT_EQ(cache->store_rows().size(), 1u);
    EXPECT_EQ(cache->store_rows()[0].objects, 40);
    EXPECT_EQ(cache->store_rows()[0].bytes, rounded);
    EXPECT_GE(cache->store_rows()[0].bytes, blocks);
    // Read back from the journal the same.
    cache->graceful_exit();
    cache = cache_with(options);
    EXPECT_EQ(cache->store_rows()[0].bytes, rounded);
    // And given back whole when the objects go.
    for (int i = 0; i < 40; ++i) cache->invalidate_key("http://h:80/s" + std::to_string(i));
    EXPECT_EQ(cache->store_rows()[0].objects, 0);
    EXPECT_EQ(cache->store_rows()[0].bytes, 0u);
}

/// The store as a crash leaves it the moment a new object's file was made, its header already
/// written: the snapshot the file hook takes.
struct CrashSnapshot {
    static inline std::filesystem::path store, copy;
    static inline std::string header;
    static inline bool taken = false;
    static void take(const std::string& name) {
        if (taken) return;
        taken = true;
        std::filesystem::copy(store, copy, std::filesystem::copy_options::recursive);
        const std::filesystem::path file =
            copy / std::filesystem::relative(std::filesystem::path(name), store);
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
    }
};

// Without checksums a stored object's journal line is all that vouches for its file: a file
// written anew under the same name must not be vouched for by the older object's line, or a
// crash before the new line leaves a "complete" object whose body was never written.
TEST(CacheJournalOrder, ARewrittenFileIsNeverVouchedForByTheOldLine) {
    TempDir dir, crashed;
    std::filesystem::remove(crashed.path);
    const std::string url = "http://h:80/replaced";
    auto cache = cache_with("<memory_size>64M</memory_size>" + store_xml(dir.path, false));
    ASSERT_TRUE(put(*cache, url, "old body!"));
    CrashSnapshot::store = dir.path;
    CrashSnapshot::copy = crashed.path;
    CrashSnapshot::header = answer_head(9);
    CacheSection::set_file_created_hook(&CrashSnapshot::take);
    // The same length again: the old line's size matches the new file.
    CacheRef writer = cache->cache_open(nullptr, url, CrashSnapshot::header, CACHE_WRITING);
    CacheSection::set_file_created_hook(nullptr);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(CrashSnapshot::taken);
    ASSERT_TRUE(cache->add(writer->get(), "new body!"));
    writer->close(true);
    writer.reset();
    cache.reset();

    // The proxy starts again on what the crash left.
    auto after = cache_with("<memory_size>64M</memory_size>" + store_xml(crashed.path, false));
    CacheRef ref = after->cache_open(nullptr, url, {}, CACHE_OFFLINE);
    if (ref) {
        Filebuf body;
        EXPECT_EQ(after->read_filebuf(ref->get(), body), CacheRead::Complete);
        EXPECT_EQ(body.view(), "old body!") << "a body never written was served";
    }
    ref.reset();
}

TEST(CacheJournal, LinesRoundTripAndCutLinesAreSkipped) {
    JournalRecord r;
    r.flags = CACHE_DISK;
    r.url = "http://h:80/x";
    r.size = 1234;
    r.mtime = 1700000000;
    r.atime = 1700000001;
    r.max_age = 86400;
    r.lm_factor = 10;
    r.md5 = "0123456789abcdef0123456789abcdef";
    std::string line = journal_line_format(r);
    JournalRecord back;
    ASSERT_TRUE(journal_line_parse(line, back));
    EXPECT_EQ(back.url, r.url);
    EXPECT_EQ(back.size, r.size);
    EXPECT_EQ(back.fields, 10);
    EXPECT_EQ(back.md5, r.md5);

    // A crash mid-line leaves the last line without its end: only it is lost.
    std::string text = line + "\n" + line.substr(0, line.size() / 2);
    int taken = 0;
    EXPECT_EQ(journal_read_text(text, [&](const JournalRecord&) { ++taken; }), 1);
    EXPECT_EQ(taken, 1);
    for (const char* bad : {"1\tu\t2\t3", "x\tu\t1\t2\t3", "1\tu\t-1\t2\t3", "1\t\t1\t2\t3"})
        EXPECT_FALSE(journal_line_parse(bad, back)) << bad;
    EXPECT_TRUE(journal_line_parse("1\tu\t1\t2\t3", back));
    EXPECT_EQ(back.variant, "");
    // A URL's variant is named in an eleventh field; lines without one keep ten.
    r.variant = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(journal_line_parse(journal_line_format(r), back));
    EXPECT_EQ(back.fields, 11);
    EXPECT_EQ(back.url, r.url);
    EXPECT_EQ(back.variant, r.variant);
    EXPECT_FALSE(journal_line_parse(journal_line_format(r) + "\tmore", back));
    r.url = "http://h/a\tb";
    EXPECT_EQ(journal_line_format(r), "");
}

JournalRecord journal_record(const std::string& url, const std::string& variant = {}) {
    JournalRecord r;
    r.flags = CACHE_DISK;
    r.url = url;
    r.size = 4321;
    r.mtime = 1700000000;
    r.atime = 1700000005;
    r.max_age = 86400;
    r.lm_factor = 10;
    r.md5 = "0123456789abcdef0123456789abcdef";
    r.variant = variant;
    return r;
}

/// The URLs of the records read from a journal's text, and how many lines were skipped.
std::pair<std::vector<std::string>, int> journal_urls(std::string_view text) {
    std::vector<std::string> urls;
    const int skipped =
        journal_read_text(text, [&](const JournalRecord& r) { urls.push_back(r.url); });
    return {urls, skipped};
}

TEST(CacheJournal, BothLayoutsKeepTheirNewestLine) {
    const std::string a = journal_line_format(journal_record("http://h/a"));
    const std::string b = journal_line_format(journal_record("http://h/b"));
    const std::string c =
        journal_line_format(journal_record("http://h/c", "00112233445566778899aabbccddeeff"));
    const std::string none_kept = journal_line_format([] {
        JournalRecord r = journal_record("http://h/d");
        r.md5 = "0";
        return r;
    }());
    const std::vector<std::string> abc{"http://h/a", "http://h/b", "http://h/c"};
    struct Case {
        const char* layout;
        std::string text;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"each line ended by a line feed", a + "\n" + b + "\n" + c + "\n", abc},
        {"each appended line begun by one", "\n" + a + "\n" + b + "\n" + c, abc},
        {"a rewrite, then lines begun by a line feed", a + "\n" + b + "\n" + "\n" + c, abc},
        {"a rewrite, then one line begun by a line feed",
         a + "\n\n" + none_kept,
         {"http://h/a", "http://h/d"}},
    };
    for (const Case& test : cases) {
        auto [urls, skipped] = journal_urls(test.text);
        EXPECT_EQ(urls, test.urls) << test.layout;
        EXPECT_EQ(skipped, 0) << test.layout;
    }
    // A crash mid-write cuts the newest line short wherever it stops: a cut line is never
    // taken, in either layout. (A checksum cut to a first digit 0 reads as "none kept": the
    // object is then served unchecked, as one from a store without checksums.)
    JournalRecord cut_record = journal_record("http://h/c");
    cut_record.md5 = "fedcba9876543210fedcba9876543210";
    const std::string newest = journal_line_format(cut_record);
    for (size_t cut = 1; cut < newest.size(); ++cut) {
        for (const std::string& before : {a + "\n" + b + "\n", "\n" + a + "\n" + b + "\n"}) {
            auto [urls, skipped] = journal_urls(before + newest.substr(0, cut));
            EXPECT_EQ(urls, std::vector<std::string>(abc.begin(), abc.begin() + 2)) << cut;
            EXPECT_EQ(skipped, 1) << cut;
        }
    }
    // Ending with a line feed marks a whole line; without it, a line in that layout was cut.
    EXPECT_EQ(journal_urls(a + "\n" + b).first, std::vector<std::string>{"http://h/a"});
}

}  // namespace
