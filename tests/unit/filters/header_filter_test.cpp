// Header filter: the layout against the schema, removal by the shared allow/deny order, fields
// the header writer regenerates, and inserted lines.
#include "filters/header_filter.h"

#include "filters_fixture.h"
#include "http/urlcommand.h"
#include "logging/log.h"

namespace {

// Entries default to direction 3, which the inserts test shows reaching both request and response.
// Direction 1 reaches only the request.
std::string entry(const std::string& tag, const std::string& fields, int direction = 3) {
    return "<" + tag + "><enabled>true</enabled>" + fields + "<direction>" +
           std::to_string(direction) + "</direction></" + tag + ">";
}

// Holds mixed-case X- lines and the three fields the writer regenerates, so each can be removed by
// name or by value.
const char* kRequest =
    "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nX-Trace: 1\r\nx-other: 2\r\n"
    "Accept: */*\r\nUser-Agent: Agent/1.0\r\nReferer: http://secret.test/page\r\n"
    "Authorization: Basic dTpw\r\n\r\n";

struct Fixture {
    HeaderSection section{shipped_schema()};
    // Each fixture parses its own copy of the request, so filtering in one test cannot touch
    // another.
    std::unique_ptr<ClientConnection> c = filters_client(kRequest);

    Fixture(bool allow_first, const std::string& items) {
        filters_load(section, "header-filtering",
                     std::string("<enabled>true</enabled><order>") +
                         (allow_first ? "true" : "false") + "</order>" + items);
        // A response is attached so that to_client has a header to filter.
        c->txn.response = http_header_parse_response(
            "HTTP/1.1 200 OK\r\nX-Served-By: a\r\nContent-Length: 0\r\n\r\n");
    }

    std::string to_server() {
        // Filters the request and then writes it as it would go to the server. The writer sees
        // only what the filter left.
        section.filter(*c, HEADER_FILTER_REQUEST);
        std::string out;
        header_generate(out, *c->txn.request, *c, HEADER_TO_SERVER);
        return out;
    }
    std::string to_client() {
        section.filter(*c, HEADER_FILTER_RESPONSE);
        std::string out;
        header_generate(out, *c->txn.response, *c, HEADER_TO_CLIENT);
        return out;
    }
};

// Needs a CRLF on both sides, so only a whole line matches, never a prefix of a longer one.
bool has_line(const std::string& block, const std::string& line) {
    return block.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(HeaderFilterSchema, LayoutsMatchSectionXml) {
    HeaderSection section(shipped_schema());
    expect_layout(section.globals, HeaderSection::global_layout(), "header-filtering globals");
    // Three lists, each checked against the item layout.
    ASSERT_EQ(section.subsections.size(), 3U);
    for (const auto& list : section.subsections)
        expect_layout(list.fields, HeaderSection::item_layout(), "header-filtering " + list.name);
}

TEST(HeaderFilter, DenyFirstPrefixRemovesRequestLinesInAnyCaseOnly) {
    // The entry is limited to the request, so X-Served-By in the response stays. The pattern
    // ignores case, removing both X-Trace and x-other.
    Fixture f(false, entry("deny", "<name>^X-</name>", HEADER_FILTER_REQUEST));
    const std::string sent = f.to_server();
    EXPECT_FALSE(has_line(sent, "X-Trace: 1")) << sent;
    EXPECT_FALSE(has_line(sent, "x-other: 2")) << sent;
    EXPECT_TRUE(has_line(sent, "Accept: */*")) << sent;
    EXPECT_TRUE(has_line(f.to_client(), "X-Served-By: a"));
}

TEST(HeaderFilter, AllowExceptionAndAllowFirst) {
    Fixture deny_first(false,
                       entry("deny", "<name>^X-</name>") + entry("allow", "<name>trace</name>"));
    EXPECT_TRUE(has_line(deny_first.to_server(), "X-Trace: 1"));
    // Allow first keeps only names the anchored pattern matches; X-Trace and User-Agent go.
    Fixture allow_first(true, entry("allow", "<name>^(accept|host)$</name>"));
    const std::string sent = allow_first.to_server();
    EXPECT_TRUE(has_line(sent, "Accept: */*")) << sent;
    EXPECT_FALSE(has_line(sent, "X-Trace: 1")) << sent;
    EXPECT_FALSE(has_line(sent, "User-Agent: Agent/1.0")) << sent;
}

// Lines the writer regenerates from the record (User-Agent, Referer, Authorization) obey the
// filter like any other line.
TEST(HeaderFilter, RemovesRegeneratedFields) {
    struct Case {
        const char* pattern;
        const char* gone;
    } cases[] = {
        {"^user-agent$", "User-Agent:"},
        {"^referer$", "Referer:"},
        {"^authorization$", "Authorization:"},
    };
    for (const Case& k : cases) {
        // Each pattern gets a fresh fixture. X-Trace must survive, proving only the named line was
        // removed.
        Fixture f(false, entry("deny", std::string("<name>") + k.pattern + "</name>"));
        const std::string sent = f.to_server();
        EXPECT_EQ(sent.find(k.gone), std::string::npos) << k.pattern << "\n" << sent;
        EXPECT_NE(sent.find("X-Trace: 1"), std::string::npos);
    }
    // A value pattern matches the Referer's value and removes that line.
    Fixture by_value(false, entry("deny", "<value>secret\\.test</value>"));
    EXPECT_EQ(by_value.to_server().find("Referer:"), std::string::npos);
}

TEST(HeaderFilter, InsertsCompleteEntriesOnce) {
    // An insert with an empty value is not written. The request-only User-Agent insert takes the
    // place of the original line.
    Fixture f(false, entry("insert", "<name>X-Added</name><value>yes</value>") +
                         entry("insert", "<name>X-Empty</name><value></value>") +
                         entry("insert", "<name>User-Agent</name><value>Filtered/2</value>", 1));
    const std::string sent = f.to_server();
    EXPECT_TRUE(has_line(sent, "X-Added: yes")) << sent;
    EXPECT_EQ(sent.find("X-Empty"), std::string::npos);
    EXPECT_TRUE(has_line(sent, "User-Agent: Filtered/2")) << sent;
    EXPECT_EQ(sent.find("Agent/1.0"), std::string::npos) << sent;
    // Default-direction inserts also reach the response; the request-only one does not.
    const std::string received = f.to_client();
    EXPECT_TRUE(has_line(received, "X-Added: yes"));
    EXPECT_EQ(received.find("Filtered/2"), std::string::npos);
}

TEST(HeaderFilter, DisabledOrBypassedLeavesHeaderAlone) {
    Fixture bypassed(false, entry("deny", "<name>^X-</name>"));
    // When bypassed, nothing is removed and the request is not marked filtered.
    bypassed.c->txn.bypass_mask |= BYPASS_HEADER;
    EXPECT_TRUE(has_line(bypassed.to_server(), "X-Trace: 1"));
    EXPECT_FALSE(bypassed.c->txn.request->flags & HEADER_FLAG_FILTERED);
    HeaderSection off{shipped_schema()};
    // A disabled section with the same deny entry also leaves the flag unset.
    filters_load(off, "header-filtering",
                 "<enabled>false</enabled>" + entry("deny", "<name>^X-</name>"));
    auto c = filters_client(kRequest);
    off.filter(*c, HEADER_FILTER_REQUEST);
    EXPECT_FALSE(c->txn.request->flags & HEADER_FLAG_FILTERED);
}

// Every removed line used to log one line: a header of thousands of tiny lines flooded the log.
TEST(HeaderFilter, LogsFirstRemovalsThenOneSummary) {
    std::string request = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n";
    // 1000 X- lines, all removed by the deny entry.
    for (int i = 0; i < 1000; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
    Fixture f(false, entry("deny", "<name>^X-</name>"));
    f.c = filters_client(request + "\r\n");
    // Cleared first, so only this filtering's lines are counted.
    logbuffer_clear(log_buffer());
    const std::string sent = f.to_server();
    EXPECT_EQ(sent.find("X-999"), std::string::npos);
    const std::vector<std::string> lines = logbuffer_snapshot(log_buffer());
    // 9 lines: 8 removals logged one by one and one summary for the other 1000 - 8 = 992. The
    // snapshot lists the newest first, so the summary is at the front and the first removal, X-0,
    // at the back.
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_NE(lines.front().find("removed: from client: 992 more lines"), std::string::npos)
        << lines.front();
    EXPECT_NE(lines.back().find("removed: from client: X-0: v"), std::string::npos) << lines.back();
}

}  // namespace
