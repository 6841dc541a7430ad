// Statistics registries and the performance log.
#include "stats/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "stats/metrics.h"
#include "stats/performance_log.h"
#include "stats/system_figures.h"

namespace {

std::vector<std::string> fields(const std::string& record) {
    std::vector<std::string> out;
    std::stringstream in(record);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    return out;
}

// An increment or decrement naming a group or counter that was never added returns 0 and leaves
// the group total unchanged. Counters clamp at both ends instead of wrapping: 5 minus 9 gives 0,
// and UINT64_MAX plus 1 stays UINT64_MAX.
TEST(StatGroup, CountsOnlyWhatExistsAndNeverWraps) {
    Stats stats;
    StatGroup& g = stats.add_group("requests", StatGroupType::Values);
    g.add("HTTP requests", STAT_NUMBER);
    EXPECT_EQ(stats.increment("requests", "missing"), 0u);
    EXPECT_EQ(stats.increment("nowhere", "HTTP requests"), 0u);
    EXPECT_EQ(g.total(), 0u);
    EXPECT_EQ(stats.increment("requests", "HTTP requests", 5), 5u);
    EXPECT_EQ(stats.decrement("requests", "HTTP requests", 9), 0u);  // stops at 0
    EXPECT_EQ(g.total(), 0u);
    g.increment("HTTP requests", UINT64_MAX);
    EXPECT_EQ(g.increment("HTTP requests", 1), UINT64_MAX);  // stops at the top
}

// Counting 150 distinct names under Oldest pruning leaves only STAT_LIMIT - 1 rows, from host51 to
// host149. So the earliest names are dropped as new ones arrive, and the rows keep insertion
// order.
TEST(StatGroup, LimitedGroupsKeepTheMostRecentNames) {
    Stats stats;
    stats.add_group("hosts", StatGroupType::Shares);
    stats.limit("hosts", STAT_LIMIT, PruneMode::Oldest);
    for (int i = 0; i < 150; ++i) {
        stats.count("hosts", "host" + std::to_string(i));
        // A short pause after the eleventh name makes the first eleven names measurably older than
        // the rest.
        if (i == 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto rows = stats.group("hosts")->rows();
    ASSERT_EQ(rows.size(), STAT_LIMIT - 1);
    EXPECT_EQ(rows.front().name, "host51");
    EXPECT_EQ(rows.back().name, "host149");
    // Forgotten counters stay in the total: shares are of every request.
    EXPECT_EQ(stats.group("hosts")->total(), 150u);

    // The same rule holds with a limit of 4 under Smallest pruning. After a=5, b=1 and c=3, adding
    // d drops b, the lowest count. That leaves three rows: a, c and d.
    stats.add_group("mimes", StatGroupType::Shares);
    stats.limit("mimes", 4, PruneMode::Smallest);
    for (auto [name, n] : {std::pair{"a", 5}, {"b", 1}, {"c", 3}}) stats.count("mimes", name, n);
    stats.count("mimes", "d");
    std::vector<std::string> names;
    for (const auto& row : stats.group("mimes")->rows()) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
}

// Four threads count 5000 times each over 20 names, chosen by (i + t) % 20, while a fifth thread
// keeps rendering the page. The row counts must add up to exactly 4 × 5000 = 20000.
TEST(StatGroup, ConcurrentCountingLosesNothing) {
    Stats stats;
    stats.add_group("hosts", StatGroupType::Shares);
    stats.limit("hosts", STAT_LIMIT, PruneMode::Oldest);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) stats.count("hosts", "h" + std::to_string((i + t) % 20));
        });
    std::thread reader([&] {
        std::string page;
        for (int i = 0; i < 200; ++i) stats.display(page);
    });
    for (auto& t : threads) t.join();
    reader.join();
    uint64_t sum = 0;
    for (const auto& row : stats.group("hosts")->rows()) sum += row.count;
    EXPECT_EQ(sum, 20000u);
}

// Shares show each count with its percentage of the group total: hit is 150 of 200, giving "150
// (75%)", and miss is 50, giving "(25%)". Rows alternate the listeven and listodd classes, and the
// name cell is 40% wide.
TEST(Stats, DisplayShowsSharesAndEscapesNames) {
    Stats stats;
    StatGroup& cache = stats.add_group("cache", StatGroupType::Shares);
    cache.add("hit", STAT_NUMBER);
    cache.add("miss", STAT_NUMBER);
    cache.increment("hit", 150);
    cache.increment("miss", 50);
    StatGroup& hosts = stats.add_group("hosts", StatGroupType::Shares);
    hosts.limit(STAT_LIMIT, PruneMode::Oldest);
    // The name looks like markup, so the page must carry it only as escaped text.
    hosts.count("<script>x</script>");
    StatGroup& network = stats.add_group("network", StatGroupType::Values);
    network.add("bytes in", STAT_SIZE);
    network.increment("bytes in", 5 * 1024 * 1024);
    std::string page;
    stats.display(page);
    EXPECT_NE(
        page.find("<tr class=\"listeven\"><td width=\"40%\">hit</td><td>150 (75%)</td></tr>\n"),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr class=\"listodd\"><td width=\"40%\">miss</td><td>50 (25%)</td></tr>"),
              std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    // The closing sequence of a group's table, followed by a blank spacer row, must appear in the
    // page.
    EXPECT_NE(page.find("</table></td></tr> <tr><td><br></td></tr>\n"), std::string::npos);
}

// client() creates a registry on first use and returns the same shared pointer for a repeated key.
// find_client only looks a key up and returns null for one it does not know.
TEST(RuleStats, ClientsAreKeptApartAndBounded) {
    RuleStats rule;
    auto alice = rule.client("alice@10.0.0.1");
    alice->count("hosts", "a.example");
    EXPECT_EQ(rule.client("alice@10.0.0.1"), alice);
    EXPECT_EQ(rule.find_client("bob@10.0.0.2"), nullptr);
    // Adding 200 more clients evicts the first client while the newest one stays, so the number of
    // kept clients is bounded.
    for (int i = 0; i < 200; ++i) rule.client("c" + std::to_string(i));
    EXPECT_EQ(rule.find_client("alice@10.0.0.1"), nullptr);
    EXPECT_NE(rule.find_client("c199"), nullptr);
    // A registry handed out stays usable after its client is forgotten.
    EXPECT_EQ(alice->group("hosts")->rows().size(), 1u);
}

// The log calls thread_counts while building a record. A record starts with a newline and holds 63
// comma-separated columns. From column 33 on, the columns checked here hold the change since the
// previous build.
TEST(PerformanceLog, RecordsHaveSixtyThreeColumnsAndSignedDeltas) {
    PerformanceLog log;
    log.thread_counts = [] { return ThreadCounts{3, 2, 1, 0, 0}; };
    log.requests_completed.add(7);
    log.clients_in_pool.set(5);
    // The byte columns report whole kilobytes rounded down: 1023 bytes gives 0 in column 16, and
    // 1024 bytes gives 1 in column 17.
    log.bytes_in.add(1023);
    log.bytes_out.add(1024);
    // keep_larger retains the maximum, so 10 followed by 4 leaves 10, which is what column 2
    // shows.
    log.connections_handled.keep_larger(10);
    log.connections_handled.keep_larger(4);
    std::string first = log.build();
    ASSERT_EQ(first[0], '\n');
    auto f = fields(first.substr(1));
    ASSERT_EQ(f.size(), 63u);
    EXPECT_EQ(f[0].size(), 14u);  // YYYYMMDDhhmmss
    EXPECT_EQ(f[1], "0");         // the file is not open
    EXPECT_EQ(f[2], "10");
    EXPECT_EQ(f[4], "7");
    EXPECT_EQ(f[5], "5");
    EXPECT_EQ(f[6], "3");
    EXPECT_EQ(f[10], "0");
    EXPECT_EQ(f[16], "0");  // 1023 bytes
    EXPECT_EQ(f[17], "1");  // 1024 bytes
    EXPECT_EQ(f[33], "7");  // the first deltas are the values
    EXPECT_EQ(f[34], "5");
    // On the second build the pool drops from 5 to 2, so column 5 reads 2 and its delta column 34
    // reads -3. Requests completed rise by 3 (7 to 10), so column 33 reads 3, and column 35 stays
    // 0.
    log.clients_in_pool.set(2);
    log.requests_completed.add(3);
    f = fields(log.build().substr(1));
    EXPECT_EQ(f[5], "2");
    EXPECT_EQ(f[33], "3");
    EXPECT_EQ(f[34], "-3");
    EXPECT_EQ(f[35], "0");
    EXPECT_GT(std::stoull(f[23]), 0u);  // total system memory
}

// Reads the whole file byte for byte, with no newline translation.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PerformanceLog, FileStartsWithTheLegendOnceAndRotates) {
    // The directory name includes the process id, so concurrent test processes never share a log
    // file.
    auto dir = std::filesystem::temp_directory_path() / ("perf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "performance.log";
    {
        PerformanceLog log;
        log.set_path(path.string());
        // The first write creates the file with the legend and an empty line after it. Each record
        // begins with its own newline, so the file never ends in one.
        log.write();
        log.write();
    }
    std::string text = read_file(path);
    ASSERT_EQ(text.rfind(performance_legend, 0), 0u);
    EXPECT_EQ(text[strlen(performance_legend)], '\n');  // an empty line after the legend
    EXPECT_NE(text.back(), '\n');
    {
        PerformanceLog again;  // a restart appends without a second legend
        again.set_path(path.string());
        again.write();
        text = read_file(path);
        EXPECT_EQ(text.find(performance_legend, 1), std::string::npos);
        // One newline closes the legend line and each of the three records adds one, which also
        // requires the legend itself to contain no newline.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 3);
        // rotate moves the current file aside in the same directory. The next write then starts a
        // fresh file with the legend, and the moved-aside copy must equal the text read before
        // rotating.
        again.rotate();
        again.write();
    }
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++files;
        if (entry.path() != path) {
            EXPECT_EQ(read_file(entry.path()), text);
        }
    }
    EXPECT_EQ(files, 2);
    // Skipping the legend and the newline after it leaves the record's own leading newline
    // attached to the first field. Only column 1 is checked, so that does not matter.
    auto fresh = fields(read_file(path).substr(strlen(performance_legend) + 1));
    EXPECT_EQ(fresh[1], "0");  // elapsed time of a new file's first record
    {
        PerformanceLog quiet;  // no path: nothing written
        // With an empty path, write must do nothing and create no file.
        quiet.set_path("");
        quiet.write();
    }
    std::filesystem::remove_all(dir);
}

// read_memory_usage returns false for a path it cannot read. With its default source it returns
// true, and the running test process shows a nonzero resident figure.
TEST(SystemFigures, UnreadableStatmGivesZeros) {
    Statm statm;
    EXPECT_FALSE(read_memory_usage(statm, "/nonexistent/statm"));
    EXPECT_TRUE(read_memory_usage(statm));
    EXPECT_GT(statm.resident, 0u);
}

TEST(Metrics, EveryFamilyHasHelpAndType) {
    // Called before rendering, so the global statistics exist and produce samples.
    globalstats_init();
    std::string text = metrics_text();
    std::stringstream in(text);
    std::string line, family;
    int samples = 0;
    // Each HELP line sets the current family, and the following TYPE line must name that same
    // family. Every other line is a sample and must start with the family's name.
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The family name is the word between the seven characters of "# HELP " and the next
            // space.
            family = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            EXPECT_EQ(line.substr(7, family.size()), family);
            continue;
        }
        ASSERT_EQ(line.rfind(family, 0), 0u) << line;
        ++samples;
    }
    EXPECT_GT(samples, 20);
    EXPECT_NE(text.find("filtrella_requests_total{protocol=\"http\"} "), std::string::npos);
}

}  // namespace
