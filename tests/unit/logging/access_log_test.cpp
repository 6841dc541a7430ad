// Access logs: both record formats with their legends, field escaping, code texts, writing,
// and rotation by size and with the event log.
#include "logging/access_log.h"
#include "http/access_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/connection.h"
#include "logging/access_log_texts.h"
#include "logging/log.h"
#include "runtime/options.h"

namespace {

// A fixed epoch second, so every time stamp in the expected records is known in advance.
constexpr time_t kS = 1700000000;

// Value-initialised first, so no field of the timeval is left indeterminate before the two are
// set.
timeval at(time_t seconds, long microseconds) {
    timeval t{};
    t.tv_sec = seconds;
    t.tv_usec = microseconds;
    return t;
}

/// The record of the Part's example: 42 ms after S, 15 ms long, a cache hit.
LogEntry hit_entry() {
    LogEntry e;
    e.start = at(kS, 42000);
    e.client = "10.1.1.1";
    // Cache code 1 gives the TCP_HIT text, as the CodeTexts table below shows.
    e.set_cachecode(1);
    e.status = 200;
    e.size = 512;
    e.method = "GET";
    e.url = "http://example.com:80/index.html";
    return e;
}

// Each record begins with its newline instead of ending with one. The duration is end minus start
// in whole milliseconds: 57000 − 42000 µs gives 15. Fields never set print "-", and peer code 0
// prints NONE.
TEST(AccessLogRecord, NativeFormat) {
    LogEntry e = hit_entry();
    e.mime = "text/html";
    EXPECT_EQ(e.build(at(kS, 57000)),
              "\n1700000000.042 15 10.1.1.1 TCP_HIT/200 512 GET http://example.com:80/index.html "
              "- NONE/- text/html");
    // A start of 7999 µs prints as .007, so the millisecond fraction is cut, not rounded. An end
    // two seconds later at the same microsecond gives 2000 ms.
    e.start = at(kS, 7999);
    // The size column must print all of a value above 2^32, so it holds at least 64 bits.
    e.size = 5000000000ULL;  // past 32 bits
    EXPECT_EQ(e.build(at(kS + 2, 7999)),
              "\n1700000000.007 2000 10.1.1.1 TCP_HIT/200 5000000000 GET "
              "http://example.com:80/index.html - NONE/- text/html");
}

// The first quoted field joins the start time, client id, interface address and port with dashes.
// The date is in brackets, and the request line is quoted. The mime type stays unquoted even when
// it has a space. Filter name and reason share one quoted field, and the interface closes the line
// as ip:port.
TEST(AccessLogRecord, ExtendedFormat) {
    LogEntry e = hit_entry();
    e.username = "alice";
    e.client_id = 77;
    e.interface_ip = "127.0.0.1";
    e.interface_port = "3128";
    e.referer = "http://ref.example/";
    e.user_agent = "Agent/1.0 (X11)";
    e.mime = "text/html; charset=utf-8";
    e.filter_name = "url-filter";
    e.filter_reason = "blocked site";
    e.profiles = "staff,all";
    // The date comes from the end time through localtime_r, so the expectation holds in any time
    // zone.
    time_t end_seconds = kS + 1;
    struct tm local {};
    localtime_r(&end_seconds, &local);
    char date[64];
    strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &local);
    EXPECT_EQ(
        e.apache_build(at(kS + 1, 42000)),
        std::string("\n\"1700000000.042-77-127.0.0.1-3128\" 1000 10.1.1.1 \"alice\" \"77\" ") +
            date +
            " \"GET http://example.com:80/index.html\" 200 512 \"http://ref.example/\" "
            "\"Agent/1.0 (X11)\" text/html; charset=utf-8 \"url-filter blocked site\" "
            "\"staff,all\" \"127.0.0.1:3128\"");
}

// Cache and peer codes go through separate tables. 17 and 19 still have peer texts but only
// UNSPECIFIED as cache text. Codes past both tables, such as 20 and −3, fall back to UNSPECIFIED
// and NONE. Code 0 reads UNSPECIFIED as a cache code but NONE as a peer code.
TEST(AccessLogRecord, CodeTexts) {
    struct Case {
        int code;
        const char* cache;
        const char* peer;
    } cases[] = {{0, "UNSPECIFIED", "NONE"},
                 {1, "TCP_HIT", "DIRECT"},
                 {9, "TCP_DENIED", "PARENT_HIT"},
                 {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
                 {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},
                 {19, "UNSPECIFIED", "CLOEST_DIRECT"},
                 {20, "UNSPECIFIED", "NONE"},
                 {-3, "UNSPECIFIED", "NONE"}};
    for (const Case& c : cases) {
        LogEntry e;
        e.set_cachecode(c.code);
        e.set_peercode(c.code);
        EXPECT_STREQ(e.cachecode(), c.cache) << c.code;
        EXPECT_STREQ(e.peercode(), c.peer) << c.code;
    }
}

TEST(AccessLogRecord, ResetKeepsConnectionFields) {
    LogEntry e = hit_entry();
    e.username = "bob";
    e.interface_ip = "10.0.0.1";
    e.set_peercode(1);
    e.peer = "filtrella";
    e.filter_name = "x";
    // reset sets the per-request numbers to 0 and the texts to "-". The client, username and
    // interface fields keep their values, so they carry over to the next request on the
    // connection.
    e.reset();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.cache_code, 0);
    EXPECT_EQ(e.peer_code, 0);
    for (const std::string* text :
         {&e.method, &e.url, &e.peer, &e.mime, &e.filter_name, &e.filter_reason, &e.profiles})
        EXPECT_EQ(*text, "-");
    EXPECT_EQ(e.client, "10.1.1.1");
    EXPECT_EQ(e.username, "bob");
    EXPECT_EQ(e.interface_ip, "10.0.0.1");
    // A fresh entry differs from a reset one: client, user agent and referer start as "-", but the
    // interface fields start empty.
    LogEntry fresh;
    EXPECT_EQ(fresh.client, "-");
    EXPECT_EQ(fresh.user_agent, "-");
    EXPECT_EQ(fresh.referer, "-");
    EXPECT_EQ(fresh.interface_ip, "");
    EXPECT_EQ(fresh.interface_port, "");
}

// Values a client controls cannot end a field or a line, nor shift the native columns.
TEST(AccessLogRecord, ClientFieldsCannotForgeRecords) {
    // With blank_too, spaces are escaped as \x20 as well, which the space-separated native columns
    // need. Quote and backslash get a backslash in front. CR, LF, tab and DEL become \x with two
    // upper-case hex digits, so a, backslash, quote comes out as a\\\".
    struct Case {
        const char* value;
        bool blank_too;
        const char* escaped;
    } cases[] = {
        {"plain/1.0", false, "plain/1.0"},
        {"a\"b", false, "a\\\"b"},
        {"a\\\"", false, "a\\\\\\\""},
        {"x\r\n\"1.0-1-a-b\" 0", false, "x\\x0D\\x0A\\\"1.0-1-a-b\\\" 0"},
        {"two words", true, "two\\x20words"},
        {"tab\tdel\x7f", false, "tab\\x09del\\x7F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(access_log_field(c.value, c.blank_too), c.escaped) << c.value;

    LogEntry e = hit_entry();
    // The username forges extra native columns and a second line. The user agent tries to close
    // its quoted field early.
    e.username = "eve 200 1 GET\n1.0 0 forged";
    e.user_agent = "UA\" \"forged";
    e.referer = "r\r\nx";
    std::string native = e.build(at(kS, 57000));
    std::string extended = e.apache_build(at(kS, 57000));
    // Searching from index 1 skips the newline that starts every record, so any newline found
    // would begin a forged line.
    EXPECT_EQ(native.find('\n', 1), std::string::npos);
    EXPECT_EQ(extended.find('\n', 1), std::string::npos);
    // The username is a native column, so its spaces are escaped too and the columns cannot shift.
    EXPECT_NE(native.find(" eve\\x20200\\x201\\x20GET\\x0A1.0\\x200\\x20forged "),
              std::string::npos);
    // Inside the quotes of the extended format the space stays, and only the quotes are escaped,
    // so the user agent remains one field.
    EXPECT_NE(extended.find("\"UA\\\" \\\"forged\""), std::string::npos);
    EXPECT_NE(extended.find("\"r\\x0D\\x0Ax\""), std::string::npos);
}

// ---- writing ----

class AccessLogFiles : public ::testing::Test {
protected:
    // The directory name joins the process id and the test name, so parallel runs and separate
    // tests never share files. It is removed first in case an earlier run left it behind. The four
    // options the tests change are saved before both log paths are pointed into it and
    // access_log_init runs.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("frella_access_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        saved_s = options_edit().slogfile;
        saved_e = options_edit().elogfile;
        saved_limit = options_edit().log_size_limit;
        saved_old = options_edit().process_old_logs;
        options_edit().slogfile = (dir / "access.log").string();
        options_edit().elogfile = (dir / "extended.log").string();
        access_log_init();
    }
    void TearDown() override {
        // The logs are closed before the options are restored and the directory is removed.
        access_log_close();
        options_edit().slogfile = saved_s;
        options_edit().elogfile = saved_e;
        options_edit().log_size_limit = saved_limit;
        options_edit().process_old_logs = saved_old;
        std::filesystem::remove_all(dir);
    }
    // The whole file is read in binary, so every byte, including any trailing newline, comes back
    // unchanged.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
    std::string saved_s, saved_e;
    int64_t saved_limit = 0;
    int saved_old = 0;
};

TEST_F(AccessLogFiles, NewFilesStartWithTheirLegendsAndRecordsFollow) {
    auto connection = connection_new();
    // access_log_write takes its record from the connection's transaction entry. The first write
    // creates both files, and each one gets its own legend.
    LogEntry& e = connection->txn.logentry;
    e = hit_entry();
    access_log_write(*connection);
    e.url = "http://example.com:80/second";
    access_log_write(*connection);

    std::string native = read(options_edit().slogfile);
    // rfind with start position 0 only matches at the front, so this is a starts-with test.
    ASSERT_EQ(native.rfind(access_log_texts::kAccessLegend, 0), 0u);
    std::string rest = native.substr(strlen(access_log_texts::kAccessLegend));
    ASSERT_EQ(rest.substr(0, 1), "\n");  // the empty line under the legend
    EXPECT_NE(rest.find(" 10.1.1.1 TCP_HIT/200 512 GET http://example.com:80/index.html - "),
              std::string::npos);
    // The first and last newline sit at different positions, so at least two records follow the
    // legend.
    EXPECT_NE(rest.find("\n"), rest.rfind("\n"));  // two records
    // Because records lead with their newline, the file never ends in one.
    EXPECT_NE(native.back(), '\n');
    EXPECT_NE(native.substr(native.rfind('\n') + 1).find(" GET http://example.com:80/second - "),
              std::string::npos);

    std::string extended = read(options_edit().elogfile);
    ASSERT_EQ(extended.rfind(access_log_texts::kApacheLegend, 0), 0u);
    EXPECT_NE(extended.find("\"GET http://example.com:80/second\" 200 512"), std::string::npos);
    EXPECT_NE(extended.back(), '\n');
}

TEST_F(AccessLogFiles, StatusZeroAndMissingPathsWriteNothing) {
    LogEntry e = hit_entry();
    e.status = 0;
    // A status of 0 writes no record in either format, and neither file is even created.
    e.write();
    e.apache_write();
    EXPECT_FALSE(std::filesystem::exists(options_edit().slogfile));
    EXPECT_FALSE(std::filesystem::exists(options_edit().elogfile));

    e.status = 200;
    // With the extended path empty and the native path inside a directory that does not exist,
    // both writes fail. Neither one creates the missing directory.
    options_edit().elogfile.clear();
    options_edit().slogfile =
        (dir / "missing" / "access.log").string();  // cannot be opened: logged, lost
    e.write();
    e.apache_write();
    EXPECT_FALSE(std::filesystem::exists(options_edit().slogfile));
}

TEST_F(AccessLogFiles, RotatedWithTheEventLog) {
    options_edit().process_old_logs = 2;  // keep the rotated files under their time-stamped names
    LogEntry e = hit_entry();
    e.write();
    e.apache_write();
    // logrotate moves the access logs along with the event log. With process_old_logs at 2, each
    // file ends up under a name ending in its old file name, one per format.
    logrotate();
    EXPECT_FALSE(std::filesystem::exists(options_edit().slogfile));
    EXPECT_FALSE(std::filesystem::exists(options_edit().elogfile));
    int rotated = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with("-access.log") || name.ends_with("-extended.log")) ++rotated;
    }
    EXPECT_EQ(rotated, 2);

    e.write();  // the next record opens a new file, legend first
    EXPECT_EQ(read(options_edit().slogfile).rfind(access_log_texts::kAccessLegend, 0), 0u);
}

TEST_F(AccessLogFiles, RotatedBySize) {
    options_edit().process_old_logs = 0;  // a full log is deleted
    LogEntry e = hit_entry();
    e.write();
    // The limit is the size after one record plus 10 bytes. The second record is longer than 10
    // bytes, so it crosses the limit, and with process_old_logs 0 the file is deleted. The third
    // write then starts a fresh file with its legend.
    options_edit().log_size_limit =
        static_cast<int64_t>(std::filesystem::file_size(options_edit().slogfile)) + 10;
    e.write();  // passes the limit: the file goes
    EXPECT_FALSE(std::filesystem::exists(options_edit().slogfile));
    e.write();
    std::string fresh = read(options_edit().slogfile);
    EXPECT_EQ(fresh.rfind(access_log_texts::kAccessLegend, 0), 0u);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 2);  // legend line, one record
}

TEST(AccessLogConnection, BeginAndRequestFillTheRecord) {
    auto connection = connection_new();
    connection->ip = "192.0.2.7";
    connection->interface = "127.0.0.1";
    connection->port = 3128;
    connection->clientid = 9;
    connection->txn.logentry.status = 404;
    // access_log_begin clears the previous record, which turns the 404 back into 0. It then copies
    // the connection's address, interface, port and client id, with the port turned into the text
    // "3128".
    access_log_begin(*connection);
    const LogEntry& e = connection->txn.logentry;
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.client, "192.0.2.7");
    EXPECT_EQ(e.interface_ip, "127.0.0.1");
    EXPECT_EQ(e.interface_port, "3128");
    EXPECT_EQ(e.client_id, 9u);

    connection->txn.request = header_new();
    connection->txn.request->method = "GET";
    connection->txn.request->url = "http://a.example:80/";
    connection->txn.request->user_agent = "UA";
    connection->txn.request->x_forwarded_for = "198.51.100.1";  // no trusted proxies configured
    access_log_request(*connection);
    EXPECT_EQ(e.method, "GET");
    EXPECT_EQ(e.url, "http://a.example:80/");
    EXPECT_EQ(e.user_agent, "UA");
    // No referer header was set, so the field keeps its "-".
    EXPECT_EQ(e.referer, "-");
    EXPECT_EQ(e.client, "192.0.2.7");

    // This records an answer the proxy made itself: the given status and cache code, peer code
    // DIRECT and the peer name "filtrella".
    access_log_own_answer(*connection, 403, LOG_CACHE_DENIED);
    EXPECT_EQ(e.status, 403);
    EXPECT_STREQ(e.cachecode(), "TCP_DENIED");
    EXPECT_STREQ(e.peercode(), "DIRECT");
    EXPECT_EQ(e.peer, "filtrella");
}

}  // namespace
