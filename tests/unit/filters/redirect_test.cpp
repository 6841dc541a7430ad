// Redirector: the layout against the schema, matching, in-place rewriting, Location rewriting
// and the refusal of unsafe new URLs.
#include "filters/redirect.h"

#include "filters_fixture.h"

namespace {

// Builds one enabled redirect rule; `extra` carries optional port, apply_to or coding fields.
std::string rule(const std::string& pattern, const std::string& replacement,
                 const std::string& extra = "") {
    return "<redirect><enabled>true</enabled><pattern>" + pattern + "</pattern><replacement>" +
           replacement + "</replacement>" + extra + "</redirect>";
}

struct Fixture {
    RedirectSection section{shipped_schema()};
    explicit Fixture(const std::string& rules) {
        filters_load(section, "redirect", "<enabled>true</enabled>" + rules);
    }
};

TEST(RedirectSchema, LayoutsMatchSectionXml) {
    RedirectSection section(shipped_schema());
    expect_layout(section.globals, RedirectSection::global_layout(), "redirect globals");
    ASSERT_EQ(section.subsections.size(), 1U);
    expect_layout(section.subsections[0].fields, RedirectSection::item_layout(), "redirect");
}

TEST(Redirect, InPlaceRewriteRebuildsTheUrl) {
    // $1 captures everything after the old host, so "/a/b?c=d" moves unchanged onto
    // new.example:8080.
    Fixture f(rule("^http://old\\.example(.*)", "http://new.example:8080$1"));
    auto c = filters_get("http://old.example/a/b?c=d");
    // 0 means the request goes on, rewritten in place. 1 is returned when redirect_do answers the
    // client itself, as the refusals below show.
    EXPECT_EQ(f.section.redirect_do(*c, false), 0);
    const HttpHeader& request = *c->txn.request;
    EXPECT_EQ(request.host, "new.example");
    EXPECT_EQ(request.port, 8080U);
    EXPECT_EQ(request.path, "/a/b?c=d");
    // Parents, the cache and the logs go by the URL: it follows the rewrite.
    EXPECT_EQ(request.url, "http://new.example:8080/a/b?c=d");
}

TEST(Redirect, PathOnlyReplacementKeepsHostAndPort) {
    // A replacement beginning with "/" replaces only the path. The request's own host and its
    // explicit port 81 are kept and written back into the URL.
    Fixture f(rule("^http://site\\.example/old/(.*)", "/new/$1", "<port>-1</port>"));
    auto c = filters_get("http://site.example:81/old/x");
    EXPECT_EQ(f.section.redirect_do(*c, false), 0);
    EXPECT_EQ(c->txn.request->host, "site.example");
    EXPECT_EQ(c->txn.request->port, 81U);
    EXPECT_EQ(c->txn.request->url, "http://site.example:81/new/x");
}

TEST(Redirect, PortFieldAndApplyTo) {
    // The first rule's port field is added to its result, giving b.example:8081. The second rule
    // is limited to Location headers.
    Fixture f(rule("^http://a\\.example/", "http://b.example/", "<port>8081</port>") +
              rule("^http://c\\.example/", "http://d.example/", "<apply_to>location</apply_to>"));
    auto c = filters_get("http://a.example/");
    f.section.redirect_do(*c, false);
    EXPECT_EQ(c->txn.request->url, "http://b.example:8081/");
    auto d = filters_get("http://c.example/");
    f.section.redirect_do(*d, false);
    EXPECT_EQ(d->txn.request->host, "c.example");  // entry is for Location only

    // Passing true rewrites the 302's Location instead of the request. The whole Location is
    // replaced: "/x" after the matched prefix does not survive, because the replacement has no
    // group for it.
    d->txn.response = header_new();
    d->txn.response->status = 302;
    d->txn.response->location = "http://c.example/x";
    EXPECT_EQ(f.section.redirect_do(*d, true), 0);
    EXPECT_EQ(d->txn.response->location, "http://d.example/");
}

TEST(Redirect, ExtendedPatternsAndMissingGroups) {
    // The pattern holds a space and "# comment", yet it matches a URL without either, so pattern
    // whitespace and comments are ignored. The missing group $2 becomes empty text, giving
    // "/[a][]".
    Fixture f(rule("^http://x\\.example/ (a) # comment", "http://y.example/[$1][$2]"));
    auto c = filters_get("http://x.example/a");
    f.section.redirect_do(*c, false);
    EXPECT_EQ(c->txn.request->path, "/[a][]");
}

TEST(Redirect, ControlBytesInTheNewUrlAreRefused) {
    // Decoding before the match turns %0d%0a into CR LF, which the capture carries along.
    Fixture f(
        rule("^http://x\\.example/(.*)", "http://y.example/$1", "<coding>decodefirst</coding>") +
        rule("^http://z\\.example/(.*)", "http://y.example/$1\\r\\nX: y"));
    // Both URLs would put CR LF into the new URL. The first gets it from the decoded capture, the
    // second from the replacement's own \r\n.
    for (const char* url : {"http://x.example/a%0d%0aSet-Cookie:%20a=b", "http://z.example/a"}) {
        auto c = filters_get(url);
        EXPECT_EQ(f.section.redirect_do(*c, false), 1) << url;  // refused: answered
        EXPECT_EQ(c->txn.logentry.status, 400) << url;
        // The host is untouched, so a refused rewrite leaves the request as it was.
        EXPECT_EQ(c->txn.request->host.find("y.example"), std::string::npos) << url;
    }
    // This Location matches the decodefirst rule and decodes to CR LF. It is refused too, and the
    // header keeps its original text.
    auto response = filters_get("http://w.example/");
    response->txn.response = header_new();
    response->txn.response->location = "http://x.example/%0d%0a";
    f.section.redirect_do(*response, true);
    EXPECT_EQ(response->txn.response->location, "http://x.example/%0d%0a");
}

TEST(Redirect, BypassAndDisabledAndBrokenEntries) {
    // An unclosed group and an empty pattern never match anything, so the third rule decides
    // whenever the bypass bit is clear.
    Fixture f(rule("(unclosed", "http://never/") + rule("", "http://never/") +
              rule("^http://a\\.example/", "http://b.example/"));
    auto c = filters_get("http://a.example/");
    c->txn.bypass_mask |= BYPASS_REDIRECT;
    f.section.redirect_do(*c, false);
    EXPECT_EQ(c->txn.request->host, "a.example");
    c->txn.bypass_mask = 0;
    f.section.redirect_do(*c, false);
    EXPECT_EQ(c->txn.request->host, "b.example");
}

TEST(Redirect, TargetParseAndCoding) {
    // Scheme and host come back lowercased, the host's trailing dot is dropped, and a missing path
    // becomes "/".
    auto target = redirect_target_parse("HTTP://Host.Example.:8080");
    ASSERT_TRUE(target);
    EXPECT_EQ(*target->scheme, "http");
    EXPECT_EQ(*target->host, "host.example");
    EXPECT_EQ(*target->port, 8080U);
    EXPECT_EQ(target->path, "/");
    // Refused: a port above 65535, user info before the host, and an empty host.
    EXPECT_FALSE(redirect_target_parse("http://host:99999/"));
    EXPECT_FALSE(redirect_target_parse("http://user@host/"));
    EXPECT_FALSE(redirect_target_parse("http:///path"));
    EXPECT_EQ(redirect_coding_apply("http://h/a b", REDIRECT_ENCODE).substr(0, 9), "http://h/");
    EXPECT_NE(redirect_coding_apply("http://h/a b", REDIRECT_ENCODE), "http://h/a b");
    EXPECT_EQ(redirect_coding_apply("http://h/a%20b", REDIRECT_DECODE), "http://h/a b");
    // Decoding turns %20 into a space in the path but leaves it encoded in the host part.
    EXPECT_EQ(redirect_coding_apply("http://h%20x", REDIRECT_DECODE), "http://h%20x");
}

}  // namespace
