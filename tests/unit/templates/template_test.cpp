// Templates: the section's layout, built-in and configured pages, variable substitution with
// escaping, sending with the access-log record, and the status tables.
#include "templates/template.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config_fixture.h"
#include "http/connection.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "templates/template_pages.h"

namespace {

// The field layouts the section declares for its globals and for its template items must agree
// with the shipped schema.
TEST(TemplateSchema, LayoutsMatchSectionXml) {
    TemplateSection templates(shipped_schema());
    expect_layout(templates.globals, TemplateSection::global_layout(), "templates globals");
    ASSERT_FALSE(templates.subsections.empty());
    expect_layout(templates.subsections[0].fields, TemplateSection::item_layout(),
                  "templates items");
}

TEST(TemplateTables, ReasonPhrasesAndConnectErrors) {
    struct Reason {
        int status;
        const char* phrase;
    } reasons[] = {{200, "OK"},
                   {301, "Document Moved"},
                   {407, "Proxy Authentication Required"},
                   {502, "Service Temporarily Unavailable"},
                   {503, "Connection Failed"},
                   {530, "Login incorrect"},
                   {418, "Unknown"},
                   {0, "Unknown"}};
    // code_to_error returns the phrases listed in the table, and "Unknown" for codes it does not
    // list, including 0.
    for (const Reason& r : reasons) EXPECT_STREQ(code_to_error(r.status), r.phrase) << r.status;
    // connect_failure_template names the page to send for each kind of connect failure.
    EXPECT_STREQ(connect_failure_template(ConnectFailure::NoDns), "nodns");
    EXPECT_STREQ(connect_failure_template(ConnectFailure::NoConnect), "noconnect");
    EXPECT_STREQ(connect_failure_template(ConnectFailure::Other), "unknown");
}

// A name of 62 characters is still substituted, but one of 63 is left as written. "@@" becomes a
// single "@", an unknown name becomes empty, and a lone trailing "@" stays.
TEST(TemplateVariables, Substitution) {
    std::map<std::string, std::string> vars{{"HTTP_HOST", "example"},
                                            {"HOSTILE", "\"><script>'&"},
                                            {std::string(62, 'N'), "long"},
                                            {std::string(63, 'M'), "too long"}};
    struct Case {
        std::string in;
        bool html;
        std::string out;
    } cases[] = {
        {"Host @HTTP_HOST@ @@ @NOPE@.", false, "Host example @ ."},
        {"<b>@HOSTILE@</b>", true, "<b>&quot;&gt;&lt;script&gt;&#39;&amp;</b>"},
        {"@HOSTILE@", false, "\"><script>'&"},
        {"@" + std::string(62, 'N') + "@", false, "long"},
        {"@" + std::string(63, 'M') + "@", false, "@" + std::string(63, 'M') + "@"},
        {"mail me@", false, "mail me@"},
        {"no variables", false, "no variables"},
    };
    // With html set, values are escaped to &quot;, &gt;, &lt;, &#39; and &amp;; without it they go
    // in verbatim.
    for (const Case& c : cases) {
        Filebuf buffer;
        buffer.add(c.in);
        // Set before parsing to show that variables_parse rewrites only the body and leaves the
        // content type alone.
        buffer.content_type = "kept";
        variables_parse(vars, buffer, c.html);
        EXPECT_EQ(buffer.view(), c.out) << c.in;
        EXPECT_EQ(buffer.content_type, "kept");
    }
}

// Each test gets its own directory for template files and a fresh connection.
class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Adding the test name to the process id keeps tests of one run apart even if a directory
        // outlives a failed test.
        dir = std::filesystem::temp_directory_path() /
              ("frella_tpl_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        connection = connection_new();
        connection->ip = "127.0.0.1";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write_file(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    /// A section loaded with the directory and entries (XML of <template> items).
    std::unique_ptr<TemplateSection> section(const std::string& entries) const {
        auto s = std::make_unique<TemplateSection>(shipped_schema());
        s->load(xml_doc("<filtrella><templates><directory>" + dir.string() + "</directory>" +
                        entries + "</templates></filtrella>")
                    .get(),
                3);
        return s;
    }
    // Builds one enabled template item. rest carries optional elements such as mimetype, code,
    // parse, profiles or nobody.
    static std::string entry(const std::string& name, const std::string& file,
                             const std::string& rest = "") {
        return "<template><enabled>true</enabled><name>" + name + "</name><file>" + file +
               "</file>" + rest + "</template>";
    }

    std::filesystem::path dir;
    std::unique_ptr<ClientConnection> connection;
};

// With no section, template_get falls back to the built-in pages. Each name must give its content
// type and a body containing the listed piece, with connection variables substituted; in HTML, the
// URL's & becomes &amp;.
TEST_F(TemplateTest, BuiltInPagesHaveTheirTypesAndFrame) {
    struct Case {
        const char* name;
        const char* mime;
        const char* text;  ///< a piece the body holds
    } cases[] = {
        {"nodns", "text/html", "<title>DNS Lookup failed</title>"},
        {"noconnect", "text/html", "Connection to a.example:8080 failed"},
        {"blacklisted", "text/html", "is in the blacklisted gambling category"},
        {"downloading", "text/html", "content=\"1; URL=http://a.example:8080/x?a=1&amp;b=2\""},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", "\"PROXY 10.0.0.1:3128;DIRECT\""},
        {"tinygif", "image/gif", "GIF89a"},
        {"logo", "image/gif", "GIF89a"},
        {"tinyswf", "application/x-shockwave", "FWS"},
        {"interface.css", "text/plain", "<style type=\"text/css\">"},
        {"tooltip", "text/plain", "id=\"ToolTip\""},
        {"empty", "text/plain", ""},
    };
    auto& v = connection->txn.variables;
    v["HTTP_HOST"] = "a.example";
    v["HTTP_PORT"] = "8080";
    v["URL"] = "http://a.example:8080/x?a=1&b=2";
    v["CATEGORY"] = "gambling";
    v["INTERFACE"] = "10.0.0.1";
    v["PORT"] = "3128";
    for (const Case& c : cases) {
        auto page = template_get(nullptr, *connection, c.name, nullptr);
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ(page->content_type, c.mime) << c.name;
        EXPECT_NE(page->view().find(c.text), std::string_view::npos) << c.name;
    }
    // Lookup ignores case, so TinyGif finds tinygif, whose body is 43 bytes.
    EXPECT_EQ(template_get(nullptr, *connection, "TinyGif", nullptr)->size(), 43u);
    EXPECT_EQ(template_get(nullptr, *connection, "empty", nullptr)->size(), 0u);
    // An unknown name gives an empty pointer, not a blank page.
    EXPECT_FALSE(template_get(nullptr, *connection, "no-such-page", nullptr));

    // An HTML page: the shared head, the style sheet, then its own title and header band.
    std::string page(template_get(nullptr, *connection, "blocked", nullptr)->view());
    size_t doctype = page.find("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"");
    size_t base = page.find("<base href=\"http://filtrella.cfg/\">");
    size_t style = page.find("<style type=\"text/css\">");
    size_t title = page.find("<title>Page Blocked</title>");
    EXPECT_EQ(doctype, 0u);
    EXPECT_LT(base, style);
    EXPECT_LT(style, title);
    EXPECT_NE(page.find("<img src=\"/template/logo\""), std::string::npos);
    EXPECT_NE(page.find("class=\"centerdialog\""), std::string::npos);
    EXPECT_NE(page.find("http://a.example:8080/x?a=1&amp;b=2 is blocked"), std::string::npos);
}

// On each of these error pages, markup in the URL or host must reach the page only as escaped
// text.
TEST_F(TemplateTest, RequestValuesAreEscapedOnErrorPages) {
    connection->txn.variables["URL"] = "http://a.example/\"><script>alert(1)</script>";
    connection->txn.variables["HTTP_HOST"] = "<img src=x onerror=alert(1)>";
    for (const char* name : {"blocked", "nodns", "nocache"}) {
        std::string page(template_get(nullptr, *connection, name, nullptr)->view());
        EXPECT_EQ(page.find("<script>alert"), std::string::npos) << name;
        EXPECT_EQ(page.find("<img src=x"), std::string::npos) << name;
    }
    std::string page(template_get(nullptr, *connection, "blocked", nullptr)->view());
    EXPECT_NE(page.find("http://a.example/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
              std::string::npos);
}

// The page puts the request's protocol, host, port and file, escaped, into its title, text and
// hidden field. Its script passes username and password through encodeURIComponent before joining
// them with "@".
TEST_F(TemplateTest, BadAuthEncodesTheCredentials) {
    auto& v = connection->txn.variables;
    v["HTTP_PROTO"] = "ftp";
    v["HTTP_HOST"] = "files.example";
    v["HTTP_PORT"] = "21";
    v["HTTP_FILE"] = "/pub/\"x\"";
    std::string page(template_get(nullptr, *connection, "badauth", nullptr)->view());
    EXPECT_NE(
        page.find("<title>Authentication Required for ftp://files.example:21/pub/&quot;x&quot;"
                  "</title>"),
        std::string::npos);
    EXPECT_NE(page.find("encodeURIComponent(field(\"password\")) + \"@\""), std::string::npos);
    EXPECT_NE(page.find("encodeURIComponent(field(\"username\"))"), std::string::npos);
    EXPECT_NE(page.find("id=\"HTTP_FILE\" value=\"/pub/&quot;x&quot;\""), std::string::npos);
    EXPECT_NE(page.find("Site files.example:21 requires Authentication"), std::string::npos);
    EXPECT_NE(page.find("value=\"Connect to ftp://files.example:21\""), std::string::npos);
    EXPECT_NE(page.find("The Username and Password will not be Stored on the"), std::string::npos);
}

// Entry names match regardless of case, and code 0 answers 200. A relative file is read from the
// directory and an absolute one as given. A missing type gives text/html and an empty one gives
// none. profiles restricts an entry, nobody or an empty file hides it, and a missing file gives an
// empty body with status 200.
TEST_F(TemplateTest, ConfiguredTemplates) {
    write_file("page.html", "<p>@URL@ @@</p>");
    write_file("raw.txt", "a@URL@b@@");
    write_file("abs.txt", "absolute");
    write_file("status.txt", "teapot");
    auto templates = section(
        entry("blocked", "page.html") +  // the built-in page of this name wins
        entry("custom", "page.html",
              "<mimetype>text/html</mimetype><code>0</code><parse>true</parse>") +
        entry("raw", "raw.txt", "<mimetype></mimetype><code>200</code><parse>false</parse>") +
        entry("abs", (dir / "abs.txt").string(), "<code>201</code>") +
        entry("teapot", "status.txt", "<code>418</code><profiles>staff</profiles>") +
        entry("silent", "raw.txt", "<nobody>true</nobody>") + entry("nopath", "") +
        entry("missing", "not-there.txt"));
    connection->txn.variables["URL"] = "<u>";

    struct Case {
        const char* name;
        bool found;
        const char* body;
        int status;  ///< status_out after the call, -1 when untouched
        const char* mime;
    } cases[] = {
        {"custom", true, "<p>&lt;u&gt; @</p>", 200, "text/html"},  // code 0 answers 200
        {"CUSTOM", true, "<p>&lt;u&gt; @</p>", 200, "text/html"},
        {"raw", true, "a@URL@b@@", 200, ""},  // no type: the sender says text/plain
        {"abs", true, "absolute", 201, "text/html"},
        {"teapot", false, "", -1, ""},  // only for the staff profile
        {"silent", false, "", -1, ""},
        {"nopath", false, "", -1, ""},
        {"missing", true, "", 200, "text/html"},  // unreadable: empty body
    };
    for (const Case& c : cases) {
        int status = -1;
        auto body = templates->get(*connection, c.name, &status);
        ASSERT_EQ(static_cast<bool>(body), c.found) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        if (!body) continue;
        EXPECT_EQ(body->view(), c.body) << c.name;
        EXPECT_EQ(body->content_type.value_or(""), c.mime) << c.name;
    }
    // A configured entry named like a built-in page is ignored. blocked still gives the built-in
    // body and leaves the status untouched, unlike configured entries, which set it.
    int status = -1;
    auto blocked = templates->get(*connection, "blocked", &status);
    EXPECT_NE(blocked->view().find("<title>Page Blocked</title>"), std::string_view::npos);
    EXPECT_EQ(status, -1);

    // Once the connection has the staff profile, the restricted entry is found and its code 418
    // reaches the status.
    connection->profiles.push_back("staff");
    auto teapot = templates->get(*connection, "teapot", &status);
    ASSERT_TRUE(teapot);
    EXPECT_EQ(status, 418);
}

// A configured interface.css replaces the built-in style sheet inside other HTML pages too.
TEST_F(TemplateTest, ConfiguredStyleSheetReplacesTheBuiltInOne) {
    write_file("site.css", "<style>/* site */</style>");
    auto templates = section(entry("interface.css", "site.css", "<parse>false</parse>"));
    std::string page(templates->get(*connection, "noaccess", nullptr)->view());
    EXPECT_NE(page.find("<style>/* site */</style>"), std::string::npos);
    EXPECT_EQ(page.find("<style type=\"text/css\">"), std::string::npos);
    EXPECT_EQ(templates->get(*connection, "interface.css", nullptr)->view(),
              "<style>/* site */</style>");
    Filebuf into;
    // insert appends a template's body to the buffer, and for an unknown name it returns false and
    // appends nothing.
    EXPECT_TRUE(templates->insert(*connection, into, "interface.css"));
    EXPECT_FALSE(templates->insert(*connection, into, "nothing"));
    EXPECT_EQ(into.view(), "<style>/* site */</style>");
}

// ---- sending ----

class TemplateSendTest : public TemplateTest {
protected:
    void SetUp() override {
        TemplateTest::SetUp();
        int fds[2];
        // One end of the pair becomes the connection's client socket; the test reads the other end
        // to see exactly what was sent.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection->client = std::make_unique<Socket>(fds[0]);
        far = fds[1];
    }
    void TearDown() override {
        close(far);
        TemplateTest::TearDown();
    }
    std::string answer() {
        connection->client.reset();  // flush and close our end
        std::string out;
        char block[4096];
        ssize_t n;
        while ((n = read(far, block, sizeof block)) > 0) out.append(block, n);
        return out;
    }
    int far = -1;
};

// The status line carries the caller's code, and the headers include X-Template, the type,
// no-cache and a Content-Length equal to the body. The access-log entry records the status, the
// body size, TCP_MISS, DIRECT, the peer name and the type.
TEST_F(TemplateSendTest, BuiltInPageWithStatusAndRecord) {
    connection->txn.variables["URL"] = "http://a.example/";
    EXPECT_TRUE(template_send(*connection, "blocked", 403));
    const LogEntry& e = connection->txn.logentry;
    std::string text = answer();
    size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = text.substr(0, end + 4), body = text.substr(end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 403 ", 0), 0u);
    EXPECT_NE(head.find("X-Template: blocked\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("http://a.example/ is blocked"), std::string::npos);
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.size, body.size());
    EXPECT_STREQ(e.cachecode(), "TCP_MISS");
    EXPECT_STREQ(e.peercode(), "DIRECT");
    EXPECT_EQ(e.peer, "filtrella");
    EXPECT_EQ(e.mime, "text/html");
}

// A configured code replaces the caller's status: code 0 sends 200 although 403 was passed. An
// empty mimetype goes out as text/plain.
TEST_F(TemplateSendTest, ConfiguredCodeReplacesTheCallersStatus) {
    write_file("ok.txt", "fine");
    auto templates = section(entry("fine", "ok.txt", "<mimetype></mimetype><code>0</code>"));
    EXPECT_TRUE(templates->send("fine", *connection, 403));
    EXPECT_EQ(connection->txn.logentry.status, 200);
    std::string text = answer();
    EXPECT_EQ(text.rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_NE(text.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "fine");
}

// An unknown template, or a connection flagged CONN_CLIENT_DONE, sends nothing, returns false and
// leaves the logged status at 0.
TEST_F(TemplateSendTest, NothingSentWithoutTemplateOrClient) {
    EXPECT_FALSE(template_send(*connection, "no-such-page", 404));
    EXPECT_EQ(connection->txn.logentry.status, 0);
    connection->txn.flags |= CONN_CLIENT_DONE;
    EXPECT_FALSE(template_send(*connection, "blocked", 403));
    EXPECT_EQ(answer(), "");
}

// For HEAD the header still states the body's length of 43, but no body follows and the logged
// size is 0.
TEST_F(TemplateSendTest, HeadGetsTheHeaderOnly) {
    connection->txn.flags |= CONN_HEAD;
    EXPECT_EQ(template_send(*connection, "tinygif", 200), 1);
    std::string text = answer();
    EXPECT_NE(text.find("Content-Type: image/gif\r\nContent-Length: 43\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(connection->txn.logentry.size, 0u);
}

}  // namespace
