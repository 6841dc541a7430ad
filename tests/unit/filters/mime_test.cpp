// MIME filter: the layout against the schema and the decision by content type, host and path
// with the allow/block order shared with the URL filter.
#include "filters/mime.h"

#include "filters_fixture.h"
#include "http/urlcommand.h"

namespace {

// Builds one enabled allow or block entry, chosen by `tag`. Its comment is what verdict returns
// when that entry refuses.
std::string entry(const std::string& tag, const std::string& comment, const std::string& fields) {
    return "<" + tag + "><enabled>true</enabled><comment>" + comment + "</comment>" + fields +
           "</" + tag + ">";
}

struct Fixture {
    MimeSection section{shipped_schema()};

    // The <order> global chooses which list is consulted first: true for allow entries, false for
    // block entries.
    Fixture(bool allow_first, const std::string& items) {
        filters_load(section, "mime-filtering",
                     std::string("<enabled>true</enabled><order>") +
                         (allow_first ? "true" : "false") + "</order>" + items);
    }

    /// The comment of the refusing entry, "default", or "pass".
    std::string verdict(const std::string& url, const std::string& type, uint32_t bypass = 0) {
        // The response goes through http_header_parse_response, so the content type is read from a
        // real header line with its case and parameters. An empty `type` leaves out the
        // Content-Type line altogether.
        auto c = filters_get(url);
        c->txn.bypass_mask = bypass;
        std::string response = "HTTP/1.1 200 OK\r\n";
        if (!type.empty()) response += "Content-Type: " + type + "\r\n";
        c->txn.response = http_header_parse_response(response + "\r\n");
        const Mime* blocker = section.check(*c);
        if (blocker == nullptr) return "pass";
        // The default entry is told apart by address. check returns it when nothing allowed the
        // response under allow-first order, while nullptr means the response passes.
        if (blocker == &section.default_entry()) return "default";
        return blocker->comment;
    }
};

TEST(MimeSchema, LayoutsMatchSectionXml) {
    MimeSection section(shipped_schema());
    expect_layout(section.globals, MimeSection::global_layout(), "mime-filtering globals");
    ASSERT_EQ(section.subsections.size(), 2U);
    for (const auto& list : section.subsections)
        expect_layout(list.fields, MimeSection::item_layout(), "mime-filtering " + list.name);
}

TEST(MimeFilter, Decisions) {
    // With block entries first, "Video/MP4" is refused despite its case, yet trusted.test passes:
    // an allow match overrides an earlier block. A response with no type matches neither list and
    // passes.
    Fixture deny_first(false, entry("block", "video", "<mimetype>^video/</mimetype>") +
                                  entry("allow", "trusted", "<host>^trusted\\.</host>"));
    // With allow entries first, text/html with parameters passes. The later block on /old/ still
    // refuses it, and anything neither list matches falls to the default.
    Fixture allow_first(true, entry("allow", "pages", "<mimetype>text/html</mimetype>") +
                                  entry("block", "old", "<path>^/old/</path>"));
    // Allow-first with no entries at all: every response is refused by the default entry.
    Fixture empty_allow(true, "");
    struct Case {
        Fixture* f;
        const char* url;
        const char* type;
        uint32_t bypass;
        const char* verdict;
    } cases[] = {
        {&deny_first, "http://a.test/v", "Video/MP4", 0, "video"},
        {&deny_first, "http://a.test/v", "text/html", 0, "pass"},
        {&deny_first, "http://a.test/v", "", 0, "pass"},
        {&deny_first, "http://trusted.test/v", "video/mp4", 0, "pass"},
        {&deny_first, "http://a.test/v", "video/mp4", BYPASS_MIME, "pass"},
        {&allow_first, "http://a.test/", "text/html; charset=utf-8", 0, "pass"},
        {&allow_first, "http://a.test/old/", "text/html", 0, "old"},
        {&allow_first, "http://a.test/", "image/png", 0, "default"},
        {&allow_first, "http://a.test/", "", 0, "default"},
        {&empty_allow, "http://a.test/", "text/plain", 0, "default"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(k.f->verdict(k.url, k.type, k.bypass), k.verdict) << k.url << " " << k.type;
}

TEST(MimeFilter, PatternThatDoesNotCompileDisablesItsEntry) {
    // "(" does not compile, so the only allow entry is disabled and text/html falls through to the
    // default.
    Fixture f(true, entry("allow", "broken", "<mimetype>(</mimetype>"));
    EXPECT_EQ(f.verdict("http://a.test/", "text/html"), "default");
}

}  // namespace
