// Virus scanning: the reply parser, the pool of idle scanner connections, the section's layouts
// and selection, and a whole scan against a scanner on a local socket.
#include "filters/clamav.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "../config/config_fixture.h"
#include "filters/clamd.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/options.h"

namespace {

// ---- replies ----

struct ReplyCase {
    // Holds the raw reply line, the command number the parser is told to expect, and the verdict
    // and text it must give.
    const char* reply;
    uint64_t id;
    ClamdVerdict verdict;
    const char* text;
};

// A reply is accepted only if it begins with the expected number and ": ". After "stream: ", an
// exact "OK" is clean, and a single word followed by " FOUND" names a virus. A reply ending "
// ERROR" is an error, except the size-limit one, which has a verdict of its own. When the number
// prefix cannot be read or does not match, the text is empty; when only the part after "stream: "
// is wrong, that part is kept as text.
TEST(ClamdReply, OnlyTheScannersOwnFormsAreAccepted) {
    const ReplyCase cases[] = {
        {"1: stream: OK", 1, ClamdVerdict::Clean, "OK"},
        {"12: stream: Win.Test.EICAR_HDB-1 FOUND", 12, ClamdVerdict::Infected,
         "Win.Test.EICAR_HDB-1 FOUND"},
        {"3: INSTREAM size limit exceeded. ERROR", 3, ClamdVerdict::SizeLimit,
         "INSTREAM size limit exceeded. ERROR"},
        {"1: stream: Can't allocate memory ERROR", 1, ClamdVerdict::Error,
         "Can't allocate memory ERROR"},
        {"1: Command invalid inside IDSESSION. ERROR", 1, ClamdVerdict::Error,
         "Command invalid inside IDSESSION. ERROR"},
        // The answer to another command of the session is not this command's verdict.
        {"2: stream: OK", 1, ClamdVerdict::Malformed, ""},
        {"1: stream: ok", 1, ClamdVerdict::Malformed, "ok"},
        {"1: stream: OK ", 1, ClamdVerdict::Malformed, "OK "},
        {"1: stream: OKAY", 1, ClamdVerdict::Malformed, "OKAY"},
        {"1: stream:  FOUND", 1, ClamdVerdict::Malformed, " FOUND"},
        {"1: stream: FOUND", 1, ClamdVerdict::Malformed, "FOUND"},
        {"1: stream: two words FOUND", 1, ClamdVerdict::Malformed, "two words FOUND"},
        {"1: stream: Name\x01 FOUND", 1, ClamdVerdict::Malformed, "Name\x01 FOUND"},
        {"stream: OK", 1, ClamdVerdict::Malformed, ""},
        {"1:stream: OK", 1, ClamdVerdict::Malformed, ""},
        {": stream: OK", 1, ClamdVerdict::Malformed, ""},
        {"COMMAND READ TIMED OUT", 1, ClamdVerdict::Malformed, ""},
        {"99999999999999999999999: stream: OK", 1, ClamdVerdict::Malformed, ""},
        {"", 1, ClamdVerdict::Malformed, ""},
        {"1: ", 1, ClamdVerdict::Malformed, ""},
    };
    for (const ReplyCase& c : cases) {
        ClamdReply reply = clamd_reply_parse(c.reply, c.id);
        EXPECT_EQ(reply.verdict, c.verdict) << c.reply;
        EXPECT_EQ(reply.text, c.text) << c.reply;
    }
}

// ---- the pool ----

time_t fake_now = 1000;
// Installed with clamd_set_clock so the pool measures ages by fake_now, which each test moves
// forward by hand.
time_t fake_clock() {
    return fake_now;
}

/// A pooled connection over a socket pair whose far end the test holds.
struct PairedConnection {
    ClamdConnectionPtr connection;
    // Held by the test and closed in TearDown; it stays -1 until paired() sets it.
    int far = -1;
};

// The near end is wrapped in a Socket owned by the connection. The far end is returned as a bare
// descriptor, through which the test can close or write as the scanner would.
PairedConnection paired(const std::string& key) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    PairedConnection out;
    out.connection = std::make_unique<ClamdConnection>();
    out.connection->socket = std::make_unique<Socket>(fds[0]);
    out.connection->key = key;
    out.far = fds[1];
    return out;
}

class ClamavPoolTest : public ::testing::Test {
protected:
    // maxthreads is process-wide, so its value is saved here and restored after each test.
    void SetUp() override {
        clamd_set_clock(fake_clock);
        fake_now = 1000;
        saved_threads_ = options_edit().maxthreads;
    }
    // Every pooled connection is closed while the fake clock is still installed, and the far ends
    // are closed after their near ends.
    void TearDown() override {
        pool_.clean(true, 0);
        clamd_set_clock(nullptr);
        options_edit().maxthreads = saved_threads_;
        for (int fd : fars_) close(fd);
    }
    /// Puts a connection to key into the pool; returns its socket's descriptor.
    int add(const std::string& key = "scanner") {
        PairedConnection p = paired(key);
        fars_.push_back(p.far);
        // The descriptor is read before the connection is moved into the pool.
        int fd = p.connection->socket->fd();
        pool_.add(std::move(p.connection));
        return fd;
    }

    ClamavPool pool_;
    std::vector<int> fars_;
    int saved_threads_ = 0;
};

// Both "scanner" connections are idle less than the limit of 20 (5 and 0), and find() hands out
// the newer first, then the older. The connection to another key is never handed out.
TEST_F(ClamavPoolTest, HandsOutTheNewestLiveConnectionToTheSameScanner) {
    options_edit().maxthreads = 0;  // no limit
    add("other:3310");
    int older = add();
    fake_now += 5;
    int newer = add();
    ClamdConnectionPtr found = pool_.find("scanner", 20);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->socket->fd(), newer);
    found = pool_.find("scanner", 20);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->socket->fd(), older);
    // Only the connection to the other scanner is left, and it is not handed out (it goes).
    EXPECT_FALSE(pool_.find("scanner", 20));
    EXPECT_EQ(pool_.size(), 0U);
}

// After exactly 20 the connection counts as expired, so the limit is inclusive. A connection whose
// far end shut down, or that has unread data waiting, is dropped by find() instead of handed out.
TEST_F(ClamavPoolTest, ExpiredAndClosedConnectionsAreNeverHandedOut) {
    options_edit().maxthreads = 0;
    add();
    fake_now += 20;
    EXPECT_FALSE(pool_.find("scanner", 20));  // idle for the whole limit
    EXPECT_EQ(pool_.size(), 0U);

    add();
    shutdown(fars_.back(), SHUT_WR);  // the scanner closed it while it rested
    EXPECT_FALSE(pool_.find("scanner", 20));

    add();
    ASSERT_EQ(write(fars_.back(), "COMMAND READ TIMED OUT\n", 23), 23);  // and said so
    EXPECT_FALSE(pool_.find("scanner", 20));
    EXPECT_EQ(pool_.size(), 0U);
}

// With 40 threads the pool holds 40 / 10 = 4 connections. The fifth add makes room by closing the
// oldest, so draining the pool never yields it.
TEST_F(ClamavPoolTest, CapacityIsATenthOfTheThreadsAndTheOldestMakesRoom) {
    options_edit().maxthreads = 40;
    int oldest = add();
    for (int i = 0; i < 3; ++i) add();
    EXPECT_EQ(pool_.size(), 4U);
    add();
    EXPECT_EQ(pool_.size(), 4U);
    while (ClamdConnectionPtr c = pool_.find("scanner", 20)) EXPECT_NE(c->socket->fd(), oldest);
}

// Cleaned with a limit of 20, the first connection is 30 idle and the second 0, so only the first
// closes and clean returns 1. A second pass closes none, and clean(true, ...) closes the rest
// whatever their age.
TEST_F(ClamavPoolTest, CleaningClosesTheIdleOnesOrAll) {
    options_edit().maxthreads = 0;
    add();
    fake_now += 30;
    add();
    EXPECT_EQ(pool_.clean(false, 20), 1U);
    EXPECT_EQ(pool_.size(), 1U);
    EXPECT_EQ(pool_.clean(false, 20), 0U);
    EXPECT_EQ(pool_.clean(true, 20), 1U);
    EXPECT_EQ(pool_.size(), 0U);
}

// ---- the section ----

TEST(ClamavSchema, LayoutsMatchSectionXml) {
    // The section's global fields and its one subsection's fields must follow the layouts its code
    // declares.
    ClamAVSection section(shipped_schema());
    expect_layout(section.globals, ClamAVSection::global_layout(), "clamav globals");
    ASSERT_EQ(section.subsections.size(), 1U);
    expect_layout(section.subsections[0].fields, ClamAVSection::item_layout(), "clamav entries");
}

// Builds one entry. An empty profiles list lets the entry match a connection with no profiles, and
// an empty template leaves the section's template in use.
std::string entry(const std::string& profiles, const std::string& page = "", bool enabled = true) {
    return std::string("<clamav><enabled>") + (enabled ? "true" : "false") +
           "</enabled><profiles>" + profiles + "</profiles><template>" + page +
           "</template></clamav>";
}

class ClamavSectionTest : public ::testing::Test {
protected:
    // Wraps globals and entries in one clamav element and loads them over whatever was loaded
    // before.
    void configure(const std::string& globals, const std::string& entries) {
        section_.load(
            xml_doc("<filtrella><clamav>" + globals + entries + "</clamav></filtrella>").get(), 3);
    }

    ClamAVSection section_{shipped_schema()};
    std::unique_ptr<ClientConnection> connection_ = connection_new();
};

// The first entry is disabled and the "staff" entry needs that profile, so without it the third
// entry is chosen. Once the connection has "staff", the earlier staff entry wins. A clamav bypass
// bit or a disabled section makes check_match false.
TEST_F(ClamavSectionTest, TheFirstMatchingEntrySelectsUnlessOffOrBypassed) {
    configure("<enabled>true</enabled><template>sectionpage</template>",
              entry("", "", false) + entry("staff", "staffpage") + entry(""));
    auto scan = section_.scan_settings(*connection_);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->template_name, "sectionpage");  // the entry for everybody names none
    connection_->profiles.push_back("staff");
    scan = section_.scan_settings(*connection_);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->template_name, "staffpage");
    EXPECT_TRUE(section_.check_match(*connection_));

    connection_->txn.bypass_mask = BYPASS_CLAMAV;
    EXPECT_FALSE(section_.check_match(*connection_));
    connection_->txn.bypass_mask = 0;
    configure("<enabled>false</enabled>", "");
    EXPECT_FALSE(section_.check_match(*connection_));
}

// A scan timeout of 0 is replaced by 10, and the template defaults to "virus". A socket path gives
// a local target keyed by that path, and the stream limit is 25 × 1024 × 1024 = 26214400 bytes.
TEST_F(ClamavSectionTest, SettingsOfAScan) {
    configure("<enabled>true</enabled><clamd>/run/x.sock</clamd><scan_timeout>0</scan_timeout>",
              entry(""));
    auto scan = section_.scan_settings(*connection_);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->target.local());
    EXPECT_EQ(scan->target.key(), "/run/x.sock");
    EXPECT_EQ(scan->target.timeout, 10);
    EXPECT_EQ(scan->template_name, "virus");
    EXPECT_FALSE(scan->pass_unscanned);  // unscanned files are refused unless allowed
    EXPECT_EQ(scan->stream_max, 25u * 1024 * 1024);
}

// ---- a whole scan ----

/// A scanner on a local socket that answers every stream of a session with `verdict`.
class LocalScanner {
public:
    // Any socket left at the path is removed before bind. strncpy copies at most one byte less
    // than sun_path, so the zeroed last byte ends the path.
    explicit LocalScanner(std::string verdict) : verdict_(std::move(verdict)) {
        path_ = "/tmp/frella-clamav-test-" + std::to_string(getpid()) + ".sock";
        unlink(path_.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Ending the pooled session makes the serving thread's reads fail. Shutting the listener down
    // ends an accept() that is still waiting, so join() returns.
    ~LocalScanner() {
        clamav_pool().clean(true, 0);  // the session ends, and with it the serving thread
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    /// The last stream received.
    std::string body() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_;
    }

private:
    // Reads exactly n bytes across short reads. It returns false on end of file or an error,
    // leaving the bytes read so far in out.
    static bool take(int fd, void* out, size_t n) {
        char* p = static_cast<char*>(out);
        while (n > 0) {
            ssize_t got = read(fd, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // Serves one client. A session opens with "zIDSESSION" and its terminating zero byte, 11 bytes
    // in all. Each "zINSTREAM" command (10 bytes with the zero) is followed by chunks, each a
    // 4-byte big-endian length and that many bytes, until a length of 0. Any other command or a
    // failed read ends the session.
    void serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char command[11];
        uint64_t number = 0;
        if (take(fd, command, 11) && memcmp(command, "zIDSESSION", 11) == 0) {
            while (take(fd, command, 10) && memcmp(command, "zINSTREAM", 10) == 0) {
                std::string stream;
                uint32_t length = 0;
                while (take(fd, &length, 4) && (length = ntohl(length)) != 0) {
                    std::string piece(length, '\0');
                    if (!take(fd, piece.data(), length)) break;
                    stream += piece;
                }
                {
                    // The stream is stored under the mutex because body() is called from the
                    // test's thread.
                    std::lock_guard<std::mutex> lock(mutex_);
                    body_ = std::move(stream);
                }
                // Replies are numbered from 1 in stream order, matching the number the client
                // expects, and are written with the terminating zero byte of c_str().
                std::string reply = std::to_string(++number) + ": stream: " + verdict_;
                if (write(fd, reply.c_str(), reply.size() + 1) < 0) break;
            }
        }
        close(fd);
    }

    std::string verdict_;
    mutable std::mutex mutex_;
    std::string body_;
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
};

// The 600 × 1024 = 614400 bytes go out in more than one chunk and must arrive whole. An infected
// verdict blocks the reply, stops the cache write and logs a 403 from the ClamAV filter with the
// virus name, and it also sets the page variables.
TEST_F(ClamavSectionTest, AnInfectedAnswerIsRefusedAndNotCached) {
    LocalScanner scanner("Test.Virus FOUND");
    configure("<enabled>true</enabled><clamd>" + scanner.path() + "</clamd>", entry(""));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    connection_->client = std::make_unique<Socket>(fds[0]);
    connection_->txn.request = http_header_parse_request("GET http://h/x HTTP/1.1\r\n\r\n");
    connection_->txn.flags |= CONN_CACHE_WRITING;
    Filebuf body;
    body.add(std::string(600 * 1024, 'x'));  // more than one stream chunk

    EXPECT_TRUE(section_.check_and_block(*connection_, &body));
    EXPECT_EQ(scanner.body(), body.view());
    EXPECT_FALSE(connection_->txn.flags & CONN_CACHE_WRITING);
    EXPECT_EQ(connection_->txn.logentry.status, 403);
    EXPECT_EQ(connection_->txn.logentry.filter_name, "ClamAV");
    EXPECT_EQ(connection_->txn.logentry.filter_reason, "Test.Virus FOUND");
    EXPECT_EQ(connection_->txn.variables["VIRUSNAME"], "Test.Virus FOUND");
    EXPECT_EQ(connection_->txn.variables["FILTER"], "Antivirus");
    // Closing the client side lets the far end read the 403 response already written to it.
    connection_->client.reset();
    char head[16] = {};
    ASSERT_GT(read(fds[1], head, sizeof head - 1), 0);
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 403");
    close(fds[1]);
}

}  // namespace
