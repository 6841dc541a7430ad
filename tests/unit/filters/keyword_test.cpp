// Keyword filter: the layout against the schema, scores, the threshold, the buffer decision
// and whole-body matching.
#include "filters/keyword.h"

#include "filters/filter_page.h"
#include "filters_fixture.h"
#include "net/filebuf.h"

namespace {

using namespace std::string_literals;

// Builds one enabled keyword entry; `extra` is spliced in before the closing tag, which is how the
// tests add a mimetype field. For example, keyword("alpha", 5) gives an entry that adds 5 to the
// score when "alpha" is found.
std::string keyword(const std::string& word, int score, const std::string& extra = "") {
    return "<keyword><enabled>true</enabled><keyword>" + word + "</keyword><score>" +
           std::to_string(score) + "</score>" + extra + "</keyword>";
}

// Each Fixture loads its own section and opens its own connection for one page GET, so no logentry
// or variables carry over between fixtures. The response is typed HTML so that entries restricted
// to ^text/html apply.
struct Fixture {
    KeywordSection section{shipped_schema()};
    std::unique_ptr<ClientConnection> c = filters_get("http://page.example/p");

    Fixture(int threshold, const std::string& entries) {
        filters_load(section, "keywords-filtering",
                     "<enabled>true</enabled><threshold>" + std::to_string(threshold) +
                         "</threshold>" + entries);
        c->txn.response = header_new();
        c->txn.response->content_type = "text/html; charset=utf-8";
    }
    // Returns only the summed score from check. It does not block, so no log status or verdict
    // variables are meant to change here.
    int score(const std::string& text) {
        Filebuf body;
        body.add(text);
        return section.check(*c, &body);
    }
    // check_and_block both scores and decides. When it blocks it records status 403, the score as
    // filter_reason and the REASON text, as the next test shows.
    bool blocks(const std::string& text) {
        Filebuf body;
        body.add(text);
        return section.check_and_block(*c, &body);
    }
};

TEST(KeywordSchema, LayoutsMatchSectionXml) {
    KeywordSection section(shipped_schema());
    expect_layout(section.globals, KeywordSection::global_layout(), "keyword globals");
    ASSERT_EQ(section.subsections.size(), 1U);
    expect_layout(section.subsections[0].fields, KeywordSection::item_layout(), "keywords");
}

TEST(Keyword, ThresholdIsReachedByTheSum) {
    // Each entry scores 5, so "alpha and BETA" sums to 10. That equals the threshold and blocks,
    // which shows that reaching the threshold is enough and that "BETA" still matches "beta".
    Fixture f(10, keyword("alpha", 5) + keyword("beta", 5));
    EXPECT_TRUE(f.blocks("alpha and BETA"));
    EXPECT_EQ(f.c->txn.logentry.status, 403);
    EXPECT_EQ(f.c->txn.logentry.filter_reason, "10");
    EXPECT_EQ(f.c->txn.variables["REASON"], "score: 10 exceeded threshold: 10");
    // A fresh fixture is needed because f's connection already holds the blocked verdict. Here one
    // match sums to 5, below 10, yet SCORE and THRESHOLD are still recorded.
    Fixture g(10, keyword("alpha", 5) + keyword("beta", 5));
    EXPECT_FALSE(g.blocks("alpha only"));
    EXPECT_EQ(g.c->txn.variables["SCORE"], "5");
    EXPECT_EQ(g.c->txn.variables["THRESHOLD"], "10");
}

TEST(Keyword, ZeroNeverBlocks) {
    // With threshold 0 nothing blocks, and not even a SCORE variable is recorded.
    Fixture f(0, keyword("alpha", 5));
    EXPECT_FALSE(f.blocks("nothing here"));
    EXPECT_EQ(f.c->txn.variables.count("SCORE"), 0U);
}

TEST(Keyword, TheWholeBodyIsSearchedNulBytesIncluded) {
    Fixture f(5, keyword("forbidden", 5));
    // The s suffix makes these std::string literals that keep their NUL bytes. A plain literal
    // would end at the first \0, and "forbidden" would never reach the body.
    EXPECT_EQ(f.score("\0\0 binary \0 forbidden"s), 5);
    EXPECT_TRUE(f.blocks("a\0b forbidden"s));
    // A body too large to hold comes without a buffer: nothing to score, nothing blocked.
    EXPECT_FALSE(f.section.check_and_block(*f.c, nullptr));
}

TEST(Keyword, ContentTypeAndBufferDecision) {
    // The first entry has no keyword and is limited to ^text/html, so it scores 3 for any HTML
    // body. The second counts "word" only on image types.
    Fixture f(100, keyword("", 3, "<mimetype>^text/html</mimetype>") +
                       keyword("word", 4, "<mimetype>^image/</mimetype>"));
    // Under text/html only the keyword-less entry applies: 3 points, while the "word" entry is
    // skipped.
    EXPECT_EQ(f.score("whatever"), 3);
    // Only the entry without a keyword applies, and it does not reach the threshold.
    EXPECT_FALSE(f.section.check_match(*f.c));
    // Under image/png the "word" entry applies and needs the body to score, so check_match now
    // asks for it.
    f.c->txn.response->content_type = "image/png";
    EXPECT_TRUE(f.section.check_match(*f.c));
    // The bypass bit switches the filter off entirely: no body is requested, and a body with
    // "word" scores 0.
    f.c->txn.bypass_mask |= BYPASS_KEYWORD;
    EXPECT_FALSE(f.section.check_match(*f.c));
    EXPECT_EQ(f.score("word"), 0);
}

TEST(Keyword, BodylessEntriesThatBlockAskForTheBody) {
    // A keyword-less entry worth 3 reaches threshold 3 on the content type alone. check_match
    // still asks for the body, and any body then blocks.
    Fixture f(3, keyword("", 3));
    EXPECT_TRUE(f.section.check_match(*f.c));
    EXPECT_TRUE(f.blocks("anything"));
}

TEST(Keyword, BrokenPatternsDisableTheirEntry) {
    // "(unclosed" and the reversed range [z-a] do not compile. Both entries drop out, so the text
    // scores 0 although it holds both words.
    Fixture f(1, keyword("(unclosed", 5) + keyword("ok", 1, "<mimetype>[z-a]</mimetype>"));
    EXPECT_EQ(f.score("(unclosed ok"), 0);
}

TEST(Keyword, ScoreHookAnswersOnlyForTheCommand) {
    Fixture f(10, keyword("alpha", 5));
    Filebuf body;
    body.add("alpha");
    // Without a "score" url command, prerespmod lets the response continue even though the body
    // scores 5.
    EXPECT_EQ(keyword_prerespmod(&f.section, f.c.get(), &body), Verdict::Continue);
    EXPECT_EQ(keyword_buffcheck(&f.section, f.c.get(), nullptr),
              Verdict::Stop);  // "alpha" needs the body
    // Adding the "score" command makes prerespmod answer the request itself and stop.
    f.c->txn.url_commands.push_back({"score", ""});
    EXPECT_EQ(keyword_prerespmod(&f.section, f.c.get(), &body), Verdict::Stop);
    f.c->txn.response->content_type = "image/png";
    // Reloading with no entries, under an image type, leaves no entry to want the body;
    // buffcheck's Stop then comes from the command.
    f.section.load(xml_doc("<filtrella><keywords-filtering><enabled>true</enabled>"
                           "</keywords-filtering></filtrella>")
                       .get(),
                   3);
    EXPECT_EQ(keyword_buffcheck(&f.section, f.c.get(), nullptr),
              Verdict::Stop);  // the command alone
}

TEST(Keyword, BodyFiltersOfferServersOnlyDecodableCodings) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"gzip, deflate, br", "gzip, deflate"},
        {"br;q=1.0, GZIP;q=0.5, zstd", "GZIP;q=0.5"},
        {"br", ""},
        {"*", ""},
        {"identity, x-gzip", "identity, x-gzip"},
    };
    // Only gzip, deflate, identity and x-gzip survive, with their parameters and original letter
    // case. br, zstd and * are dropped, and nothing left gives an empty string.
    for (const Case& c : cases) EXPECT_EQ(filters_decodable_codings(c.in), c.out) << c.in;

    Fixture f(10, keyword("alpha", 5));
    // The keyword section needs bodies while it has an entry with a keyword, but not once
    // bypassed. An entry without a keyword, as in g, needs none either.
    EXPECT_TRUE(filters_read_bodies({&f.section, nullptr}, *f.c));
    f.c->txn.bypass_mask |= BYPASS_KEYWORD;
    EXPECT_FALSE(filters_read_bodies({&f.section, nullptr}, *f.c));
    Fixture g(10, keyword("", 5));
    EXPECT_FALSE(filters_read_bodies({&g.section, nullptr}, *g.c));
}

}  // namespace
