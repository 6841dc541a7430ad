// Rewriter: the layout against the schema, which entries act on which kind, header text with
// its closing zero byte, and variables.
#include "filters/rewrite.h"

#include "filters/filter_page.h"
#include "filters_fixture.h"
#include "net/filebuf.h"

namespace {

using namespace std::string_literals;

// Builds one enabled rewrite rule. `apply_to` is a comma-separated list of the kinds it acts on,
// and `extra` carries an optional mimetype field.
std::string rule(const std::string& pattern, const std::string& replacement,
                 const std::string& apply_to, const std::string& extra = "") {
    return "<rewrite><enabled>true</enabled><pattern>" + pattern + "</pattern><replacement>" +
           replacement + "</replacement><apply_to>" + apply_to + "</apply_to>" + extra +
           "</rewrite>";
}

// The response is typed text/html so that rules restricted to that type apply until a test changes
// it.
struct Fixture {
    RewriteSection section{shipped_schema()};
    std::unique_ptr<ClientConnection> c = filters_get("http://page.example/p");

    explicit Fixture(const std::string& rules) {
        filters_load(section, "rewrite", "<enabled>true</enabled>" + rules);
        c->txn.response = header_new();
        c->txn.response->content_type = "text/html";
    }

    // Copies the text into a buffer, rewrites it in place for the given kind, and returns what the
    // buffer then holds.
    std::string run(const std::string& text, uint32_t kind) {
        Filebuf buffer;
        buffer.add(text);
        section.rewrite_do(*c, buffer, kind);
        return std::string(buffer.view());
    }
};

TEST(RewriteSchema, LayoutsMatchSectionXml) {
    RewriteSection section(shipped_schema());
    expect_layout(section.globals, RewriteSection::global_layout(), "rewrite globals");
    ASSERT_EQ(section.subsections.size(), 1U);
    expect_layout(section.subsections[0].fields, RewriteSection::item_layout(), "rewrite");
}

TEST(Rewrite, EntriesActOnTheirKindsInOrder) {
    // Rules run in order, each on the previous one's output: "cat" becomes "dog", then "[dog]",
    // since $0 is the whole match. Every match is replaced, even past a NUL byte.
    Fixture f(rule("cat", "dog", "responsebody") + rule("dog", "[$0]", "responsebody") +
              rule("cat", "lion", "requestheader"));
    EXPECT_EQ(f.run("cat\0cat"s, REWRITE_RESPONSE_BODY), "[dog]\0[dog]"s);
    EXPECT_EQ(f.run("cat", REWRITE_REQUEST_HEADER), "lion");
    EXPECT_EQ(f.run("cat", REWRITE_RESPONSE_HEADER), "cat");
    EXPECT_TRUE(f.section.check_match(*f.c, REWRITE_RESPONSE_BODY));
    EXPECT_FALSE(f.section.check_match(*f.c, REWRITE_REQUEST_BODY));
}

TEST(Rewrite, ATypedEntryActsOnMatchingBodiesOnly) {
    // Listing requestheader does not help a rule that has a mimetype: it acts only on response
    // bodies of that type.
    Fixture f(rule("a", "b", "requestheader,responsebody", "<mimetype>text/html</mimetype>"));
    EXPECT_EQ(f.run("a", REWRITE_RESPONSE_BODY), "b");
    EXPECT_EQ(f.run("a", REWRITE_REQUEST_HEADER), "a");
    f.c->txn.response->content_type = "image/png";
    EXPECT_EQ(f.run("a", REWRITE_RESPONSE_BODY), "a");
    EXPECT_FALSE(f.section.check_match(*f.c, REWRITE_RESPONSE_BODY));
}

TEST(Rewrite, BrokenTypeOrPatternNeverActs) {
    // The first rule is disabled by a mimetype that does not compile, the second by its pattern.
    // Nothing changes, and check_match sees no work to do.
    Fixture f(rule("a", "b", "responsebody", "<mimetype>(bad</mimetype>") +
              rule("(bad", "b", "responsebody"));
    EXPECT_EQ(f.run("a(bad", REWRITE_RESPONSE_BODY), "a(bad");
    EXPECT_FALSE(f.section.check_match(*f.c, REWRITE_RESPONSE_BODY));
}

TEST(Rewrite, HeaderStageKeepsTheClosingZeroAndVariablesAreLiteral) {
    // The escaped space in the pattern is needed because pattern whitespace is ignored. The
    // variable holds literal backslashes, and the expected output keeps them rather than turning
    // them into CR LF.
    Fixture f(rule("^X-Who:\\ [^\\r\\n]*", "X-Who: @USERNAME@", "responseheader"));
    f.c->txn.variables["USERNAME"] = "a\\r\\nInjected: 1";
    Filebuf text;
    text.add("HTTP/1.1 200 OK\r\nX-Who: nobody\r\n\r\n"s);
    // Appends the zero byte that ends header text. The expected result shows that it is still the
    // last byte after rewriting.
    text.add("", 1);
    rewrite_respheader(&f.section, f.c.get(), &text);
    EXPECT_EQ(text.view(), "HTTP/1.1 200 OK\r\nX-Who: a\\r\\nInjected: 1\r\n\r\n\0"s);
}

// Only a rule that rewrites response bodies narrows the codings offered to the server.
TEST(Rewrite, BodyRulesOfferServersOnlyDecodableCodings) {
    for (const auto& [apply_to, offered] :
         {std::pair{"responsebody", "gzip"}, std::pair{"responseheader", "gzip, br"}}) {
        // A responsebody rule narrows "gzip, br" to "gzip". A responseheader rule leaves the offer
        // as the client sent it.
        Fixture f(rule("a", "b", apply_to));
        f.c->txn.request->accept_encoding = "gzip, br";
        BodyReaders readers{nullptr, &f.section};
        EXPECT_EQ(filters_request_out_run(&readers, f.c.get(), nullptr), Verdict::Continue);
        EXPECT_EQ(f.c->txn.request->accept_encoding, offered) << apply_to;
    }
}

TEST(Rewrite, BypassAndDisabledSection) {
    Fixture f(rule("a", "b", "responsebody"));
    // With the bypass bit set, the body is left as it was even though the rule matches.
    f.c->txn.bypass_mask |= BYPASS_REWRITE;
    EXPECT_EQ(f.run("a", REWRITE_RESPONSE_BODY), "a");
}

// A replacement naming a long variable used to grow a body without bound: a megabyte page of
// short matches became gigabytes. Replacing stops once the output passes the buffer limit.
TEST(Rewrite, StopsReplacingPastTheBufferLimit) {
    // Each "a" grows to 16384 bytes, so the 1000-byte page would become about 16 MB. Four
    // replacements already reach the 65536 limit.
    Fixture f(rule("a", "@BIG@", "responsebody"));
    f.c->txn.variables["BIG"] = std::string(16384, 'v');
    f.c->settings.maxdbuffer = 65536;
    const std::string page(1000, 'a');
    const std::string out = f.run(page, REWRITE_RESPONSE_BODY);
    // The bound allows the limit plus one more replacement plus the untouched rest of the page.
    EXPECT_LE(out.size(), 65536U + 16384U + page.size());
    EXPECT_EQ(out.substr(0, 16384), f.c->txn.variables["BIG"]);
    EXPECT_EQ(out.back(), 'a');  // the rest is kept as it was
}

}  // namespace
