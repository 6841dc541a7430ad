// Event-log lines, the ring buffer and size-limited rotation.
#include "logging/log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "runtime/options.h"

namespace {

/// The part of a line after the time stamp and client id.
std::string tail(const std::string& line) {
    // The tail starts after the first "] ", which closes the bracketed client id. A line without
    // one, such as the empty string returned for a filtered message, comes back unchanged.
    size_t at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// The guard captures the log level when it is built and restores it when it is destroyed. A test
// that changes the level therefore cannot affect the next one.
struct LogLevelGuard {
    uint32_t saved = options_edit().loglevel;
    ~LogLevelGuard() { options_edit().loglevel = saved; }
};

TEST(EventLog, PrefixesAndTags) {
    LogLevelGuard guard;
    options_edit().loglevel = LOGLEVEL_DEFAULT;
    // The prefix depends on the combination of bits: 0 gives "advice:", LOG_ERRORS alone gives
    // "error: advice:", and adding LOG_NETWORK puts "network:" in place of "advice:". LOG_NETWORK
    // with LOG_URLFILTER gets no tag at all.
    struct Case {
        uint32_t level;
        const char* expected;
    } cases[] = {
        {0, "advice: m"},
        {LOG_ERRORS, "error: advice: m"},
        {LOG_ERRORS | LOG_NETWORK, "error: network: m"},
        {LOG_WARNINGS | LOG_CACHE, "warn: cache: m"},
        {LOG_NETWORK | LOG_URLFILTER, "m"},
        {LOG_URLBL, "URL blacklist: m"},
        {LOG_SYNC, "sync: m"},
    };
    for (const Case& c : cases) EXPECT_EQ(tail(log_format_line(c.level, "m")), c.expected);
    std::string line = log_format_line(LOG_REQUESTS, "x");
    // "YYYY mm dd HH:MM:SS [0] request: x"
    EXPECT_EQ(line.size(), 19 + 5 + 10);
    EXPECT_EQ(line.substr(19, 5), " [0] ");
}

// A debug message is only formatted when the configured level has LOG_DEBUG and shares at least
// one more bit with the message; otherwise the line is empty. DEBUG alone against DEBUG|NETWORK
// shares no other bit, and DEBUG|NETWORK against DEBUG|CACHE shares only the debug bit.
TEST(EventLog, DebugNeedsDebugAndAnotherSharedBit) {
    LogLevelGuard guard;
    options_edit().loglevel = LOGLEVEL_DEFAULT;
    EXPECT_EQ(log_format_line(LOG_DEBUG, "m"), "");
    EXPECT_EQ(log_format_line(LOG_DEBUG | LOG_NETWORK, "m"), "");
    options_edit().loglevel = LOG_DEBUG | LOG_NETWORK;
    EXPECT_EQ(log_format_line(LOG_DEBUG, "m"), "");
    EXPECT_EQ(tail(log_format_line(LOG_DEBUG | LOG_NETWORK, "m")), "debug: network: m");
    options_edit().loglevel = LOG_DEBUG | LOG_CACHE;
    EXPECT_EQ(log_format_line(LOG_DEBUG | LOG_NETWORK, "m"), "");
}

TEST(EventLog, RingBufferKeepsNewestFirst) {
    LogBuffer buffer;
    // With room for 3, five adds keep the newest three, newest first. Shrinking to 1 keeps only
    // the newest line. A negative size leaves max unchanged, and a size of 0 drops every add.
    logbuffer_resize(buffer, 3);
    for (const char* line : {"1", "2", "3", "4", "5"}) logbuffer_add(buffer, line);
    EXPECT_EQ(logbuffer_snapshot(buffer), (std::vector<std::string>{"5", "4", "3"}));
    logbuffer_resize(buffer, 1);
    EXPECT_EQ(logbuffer_snapshot(buffer), (std::vector<std::string>{"5"}));
    logbuffer_resize(buffer, -1);
    EXPECT_EQ(buffer.max, 1);
    logbuffer_clear(buffer);
    EXPECT_TRUE(logbuffer_snapshot(buffer).empty());
    logbuffer_resize(buffer, 0);
    logbuffer_add(buffer, "x");
    EXPECT_TRUE(logbuffer_snapshot(buffer).empty());
}

TEST(EventLog, DebugLinesNeverEnterTheBuffer) {
    LogLevelGuard guard;
    // Debug lines are enabled here and are formatted, yet only the network line is kept in the
    // buffer.
    options_edit().loglevel = LOG_DEBUG | LOG_NETWORK;
    logbuffer_clear(log_buffer());
    putlog(LOG_DEBUG | LOG_NETWORK, "hidden");
    putlog(LOG_NETWORK, "shown");
    auto lines = logbuffer_snapshot(log_buffer());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(tail(lines[0]), "network: shown");
}

// Values given to putlog cannot break the line; the format's own text stays as it is.
TEST(EventLog, ValuesAreEscaped) {
    LogLevelGuard guard;
    // Each value substituted into the format is escaped, while a newline written in the format
    // itself stays. Width and precision apply to the raw value before escaping. For example, %5s
    // pads "a\n" with three spaces and then turns the newline into \x0A, and %.2s cuts "c\x01d" to
    // c and \x01.
    options_edit().loglevel = LOGLEVEL_DEFAULT;
    logbuffer_clear(log_buffer());
    const char* user = "bob\n2026 01 01 00:00:00 [0] advice: forged\r";
    putlog(LOG_SECURITY, "failed for %s@%s", user, "10.0.0.1");
    putlog(LOG_SECURITY, "to %s:\n%s", "host", "GET / HTTP/1.1\r\nHost: a\r\n\x7f\t");
    putlog(LOG_SECURITY, "[%c] %5s|%-4s|%.2s|%d %u %ld %lld %zu %x %5.1f %%", '\x1b', "a\n", "b",
           "c\x01"
           "d",
           -3, 4u, -5L, -6LL, size_t{7}, 255u, 2.25);
    auto lines = logbuffer_snapshot(log_buffer());
    // The snapshot lists the newest line first, so lines[2] is the first putlog.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(tail(lines[2]),
              "security: failed for bob\\x0A2026 01 01 00:00:00 [0] advice: forged\\x0D@10.0.0.1");
    EXPECT_EQ(tail(lines[1]),
              "security: to host:\nGET / HTTP/1.1\\x0D\\x0AHost: a\\x0D\\x0A\\x7F\\x09");
    EXPECT_EQ(tail(lines[0]), "security: [\\x1B]    a\\x0A|b   |c\\x01|-3 4 -5 -6 7 ff   2.2 %");
}

class Rotation : public testing::Test {
protected:
    // The directory lives under the test framework's temporary directory and is named with the
    // process id. The size limit and the old-log setting are saved for TearDown.
    void SetUp() override {
        dir = testing::TempDir() + "/frella_log_" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        options_edit().logfile = dir + "/event.log";
        saved_limit = options_edit().log_size_limit;
        saved_process = options_edit().process_old_logs;
    }
    void TearDown() override {
        // The log is closed before every file and then the directory are removed, and the log path
        // is cleared again.
        log_close();
        for (const auto& f : files()) unlink((dir + "/" + f).c_str());
        rmdir(dir.c_str());
        options_edit().logfile.clear();
        options_edit().log_size_limit = saved_limit;
        options_edit().process_old_logs = saved_process;
    }
    // Names starting with '.' are skipped, which leaves out "." and "..".
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    std::string dir;
    int64_t saved_limit = 0;
    int saved_process = 0;
};

TEST_F(Rotation, SizeLimitKeepsOrDeletesTheOldFile) {
    // With a 1000-byte limit, one 600-character message stays below it. The second one takes the
    // file past the limit, so it is written first and then the file is moved under a time-stamped
    // "-event.log" name. The moved file holding at least 1000 bytes shows that the crossing line
    // went into the old file.
    options_edit().log_size_limit = 1000;
    options_edit().process_old_logs = 2;
    std::string message(600, 'x');
    putlog(LOG_REQUESTS, "%s", message.c_str());
    EXPECT_EQ(files(), std::vector<std::string>{"event.log"});
    putlog(LOG_REQUESTS, "%s", message.c_str());  // reaches 1000 bytes: written, then moved
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0], "event.log");
    EXPECT_EQ(names[0].substr(names[0].size() - 10), "-event.log");
    std::ifstream rotated(dir + "/" + names[0], std::ios::ate);
    EXPECT_GE(static_cast<int64_t>(rotated.tellg()), 1000);
    putlog(LOG_REQUESTS, "next");
    EXPECT_EQ(files().size(), 2u);

    log_close();
    for (const auto& f : files()) unlink((dir + "/" + f).c_str());
    // With process_old_logs at 0, a full file is deleted instead of kept, so after two messages no
    // file remains.
    options_edit().process_old_logs = 0;
    putlog(LOG_REQUESTS, "%s", message.c_str());
    putlog(LOG_REQUESTS, "%s", message.c_str());
    EXPECT_TRUE(files().empty());
}

TEST_F(Rotation, RotateOnRequestCompresses) {
    // A limit of 0 turns off rotation by size, so only logrotate moves the file. A
    // process_old_logs of 1 gzips the moved file.
    options_edit().log_size_limit = 0;
    options_edit().process_old_logs = 1;
    putlog(LOG_REQUESTS, "before rotation");
    logrotate();
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(names[0].size() - 13), "-event.log.gz");
}

}  // namespace
