// Cookie filter: parsing and building cookie lines without losing what the filter does not act
// on, the allow/deny order per direction, and lines left byte for byte when they pass.
#include "filters/cookies.h"

#include "filters_fixture.h"
#include "http/urlcommand.h"
#include "logging/log.h"

namespace {

// Build writes HttpOnly, Secure and Partitioned in place but moves Path and Domain to the end
// under lower-case names. SameSite and Max-Age keep their spelling, and an empty value stays
// empty. Dates are rewritten in one form: two-digit "30" becomes 2030 with the weekday taken from
// the date (Tue), while an expiry that cannot be read is kept as text. For outgoing lines, path,
// version and domain are ordinary cookies.
TEST(CookieHeader, KeepsFlagsEmptyValuesAndUnknownAttributes) {
    struct Case {
        const char* text;
        bool outgoing;
        const char* built;
    } cases[] = {
        {"id=1; Path=/; HttpOnly; Secure; Partitioned", false,
         "id=1; HttpOnly; Secure; Partitioned; path=/"},
        {"sid=; Max-Age=0; Path=/", false, "sid=; Max-Age=0; path=/"},
        {"a=b; SameSite=Lax; Domain=.example.test", false,
         "a=b; SameSite=Lax; domain=.example.test"},
        {"a=b; expires=Thu, 01-Jan-30 10:00:00 GMT", false,
         "a=b; expires=Tue, 01-Jan-2030 10:00:00 GMT"},
        {"a=b; expires=Wed, 09 Jun 2021 10:18:14 GMT", false,
         "a=b; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        {"a=b; expires=soon", false, "a=b; expires=soon"},
        // In a request every plain name is a cookie of the site's own.
        {"path=/x; version=2; domain=d; $Path=/", true, "path=/x; version=2; domain=d; $path=/"},
    };
    for (const Case& k : cases) {
        CookieHeader cookie(k.text, k.outgoing);
        EXPECT_EQ(cookie.Build(), k.built) << k.text;
    }
    // "70" gives tm_year 70, the year 1970, while "30" above became 2030.
    CookieHeader dated("a=b; Expires=Thu, 01-Jan-70 00:00:01 GMT");
    EXPECT_TRUE(dated.has_expiry);
    EXPECT_EQ(dated.expiry.tm_year, 70);
    EXPECT_EQ(CookieHeader("").Build(), "");
}

// Builds one switched-on item, with tag naming the list it goes into.
std::string entry(const std::string& tag, const std::string& comment, const std::string& fields) {
    return "<" + tag + "><enabled>true</enabled><comment>" + comment + "</comment>" + fields +
           "</" + tag + ">";
}

struct Fixture {
    CookieSection section{shipped_schema()};
    std::unique_ptr<ClientConnection> c = filters_get("http://example.test/");

    // allow_first becomes the section's order switch.
    Fixture(bool allow_first, const std::string& items) {
        filters_load(section, "cookies-filtering",
                     std::string("<enabled>true</enabled><order>") +
                         (allow_first ? "true" : "false") + "</order>" + items);
    }
    // The header is parsed as outgoing exactly when direction is COOKIE_OUTGOING.
    bool passes(int direction, const std::string& text) {
        return section.check(direction, *c, CookieHeader(text, direction == COOKIE_OUTGOING));
    }
};

// Both item lists share one item layout.
TEST(CookieSchema, LayoutsMatchSectionXml) {
    CookieSection section(shipped_schema());
    expect_layout(section.globals, CookieSection::global_layout(), "cookies-filtering globals");
    ASSERT_EQ(section.subsections.size(), 2U);
    for (const auto& list : section.subsections)
        expect_layout(list.fields, CookieSection::item_layout(), "cookies-filtering " + list.name);
}

// The domain pattern ignores letter case, so ads.TRACKER.test is blocked. A 2052 expiry lies
// between the listed years 2040 and 2100 and is blocked, while 2033 passes. The cookie bypass bit
// lets even the tracker through.
TEST(CookieFilter, DomainAndDatesApplyToIncomingOnly) {
    Fixture f(false,
              entry("deny", "tracker", "<domain>tracker\\.test$</domain><direction>2</direction>") +
                  entry("deny", "late",
                        "<years active=\"true\">2040,2100</years><direction>0</direction>"));
    EXPECT_FALSE(f.passes(COOKIE_INCOMING, "t=1; Domain=ads.TRACKER.test"));
    EXPECT_TRUE(f.passes(COOKIE_INCOMING, "t=1; Domain=example.test"));
    // Outgoing cookies carry no domain: the domain condition is not tested, the entry matches.
    EXPECT_FALSE(f.passes(COOKIE_OUTGOING, "t=1"));
    EXPECT_FALSE(f.passes(COOKIE_INCOMING, "t=1; expires=Mon, 01-Jan-2052 00:00:00 GMT"));
    EXPECT_TRUE(f.passes(COOKIE_INCOMING, "t=1; expires=Sat, 01-Jan-2033 00:00:00 GMT"));
    f.c->txn.bypass_mask |= BYPASS_COOKIE;
    EXPECT_TRUE(f.passes(COOKIE_INCOMING, "t=1; Domain=tracker.test"));
}

// With the allow list first, a line that no allow entry matches is refused, the outgoing one
// included.
TEST(CookieFilter, AllowFirstPassesOnlyAllowed) {
    Fixture f(true, entry("allow", "site", "<domain>example</domain><direction>0</direction>"));
    EXPECT_TRUE(f.passes(COOKIE_INCOMING, "s=1; Domain=example.test"));
    EXPECT_FALSE(f.passes(COOKIE_INCOMING, "s=1; Domain=other.test"));
    EXPECT_FALSE(f.passes(COOKIE_OUTGOING, "s=1"));
}

// Cookie lines used to be rebuilt on the way, losing HttpOnly, Secure and empty values.
TEST(CookieFilter, PassingLinesLeaveTheWriterByteForByte) {
    // The filter is installed for all header output and removed right after, so later tests see
    // none. Passing lines keep their own spacing and attributes, and the denied tracker line is
    // left out whole.
    Fixture f(false, entry("deny", "tracker", "<domain>tracker</domain><direction>0</direction>"));
    header_set_cookie_filter({cookies_header_filter, &f.section});
    f.c->txn.response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: id=1;Path=/;  HttpOnly; Secure\r\n"
        "Set-Cookie: sid=; Max-Age=0\r\nSet-Cookie: t=1; domain=tracker.test\r\n"
        "Content-Length: 0\r\n\r\n");
    std::string out;
    header_generate(out, *f.c->txn.response, *f.c, HEADER_TO_CLIENT);
    header_set_cookie_filter({});
    EXPECT_NE(out.find("\r\nSet-Cookie: id=1;Path=/;  HttpOnly; Secure\r\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\r\nSet-Cookie: sid=; Max-Age=0\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("tracker"), std::string::npos) << out;
}

// Builds one line carrying count copies of an unreadable "$expires" attribute.
std::string bad_expiries(int count) {
    std::string text = "a=b";
    for (int i = 0; i < count; ++i) text += ";$expires=x";
    return text;
}

// Counts the lines now held in the log buffer.
size_t log_lines() {
    return logbuffer_snapshot(log_buffer()).size();
}

// Every bad expiry of a line used to log a warning: one 16 KiB line wrote some 1500.
TEST(CookieHeader, OneWarningPerLineForBadExpiries) {
    // Clearing the buffer before each header counts only that header's warnings. 500 bad expiries
    // give one line, and an incoming line of 500 unreadable expiries also gives one line and no
    // expiry.
    logbuffer_clear(log_buffer());
    CookieHeader outgoing(bad_expiries(500), true);
    EXPECT_EQ(log_lines(), 1U);
    logbuffer_clear(log_buffer());
    std::string incoming = "a=b";
    for (int i = 0; i < 500; ++i) incoming += "; expires=soon";
    CookieHeader cookie(incoming);
    EXPECT_FALSE(cookie.has_expiry);
    EXPECT_EQ(log_lines(), 1U);
}

// Lines were parsed (and their expiries logged) before the section's switch was looked at.
TEST(CookieFilter, DisabledOrBypassedParsesNothing) {
    // A parse of this line would log a warning for its 50 bad expiries, so the empty log shows
    // that neither the disabled section nor the bypassed connection parsed it.
    CookieSection off{shipped_schema()};
    filters_load(off, "cookies-filtering", "<enabled>false</enabled><order>false</order>");
    auto c = filters_get("http://example.test/");
    Fixture on(false, "");
    on.c->txn.bypass_mask |= BYPASS_COOKIE;
    const HeaderLine line{1, "Cookie", bad_expiries(50)};
    std::string value;
    logbuffer_clear(log_buffer());
    EXPECT_EQ(cookies_header_filter(&off, *c, line, true, value), 0);
    EXPECT_EQ(cookies_header_filter(&on.section, *on.c, line, true, value), 0);
    EXPECT_EQ(log_lines(), 0U);
}

// Every blocked cookie line used to log one line.
TEST(CookieFilter, LogsFirstBlockedLinesThenOneSummary) {
    // All 1000 lines are denied and none is written out. The log holds 9 lines: the first 8
    // blocked lines one by one and a summary counting the other 992, since 8 + 992 = 1000.
    Fixture f(false, entry("deny", "all", "<direction>2</direction>"));
    header_set_cookie_filter({cookies_header_filter, &f.section});
    std::string response = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1000; ++i) response += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
    f.c->txn.response = http_header_parse_response(response + "Content-Length: 0\r\n\r\n");
    logbuffer_clear(log_buffer());
    std::string out;
    header_generate(out, *f.c->txn.response, *f.c, HEADER_TO_CLIENT);
    header_set_cookie_filter({});
    EXPECT_EQ(out.find("Set-Cookie"), std::string::npos);
    const std::vector<std::string> lines = logbuffer_snapshot(log_buffer());
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_NE(lines.front().find("blocked: incoming from example.test: 992 more lines"),
              std::string::npos)
        << lines.front();
}

}  // namespace
