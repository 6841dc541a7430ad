// The page of the URL command "cookies".
#include "filters/cookie_page.h"

#include <ctime>
#include <string>
#include <vector>

#include "filters/cookie_page_texts.h"
#include "filters/cookies.h"
#include "http/command_page.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"

namespace texts = cookie_page_texts;

namespace {

// A session cookie gets an empty cell; otherwise the stored expiry is written in the RFC form,
// such as "Sun, 06 Nov 1994 08:49:37 GMT", which fits the 64-byte buffer.
std::string expiry_text(const CookieHeader& cookie) {
    if (!cookie.has_expiry) return "";
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &cookie.expiry);
    return date;
}

// Every piece placed in the page goes through here, including names, domains and paths taken from
// the peer's header lines.
std::string escape(std::string_view text) {
    return command_page_escape(text);
}

/// One table of the cookie lines of a header whose name is name.
void add_cookies(std::string& page, std::string_view heading, const HttpHeader* header,
                 std::string_view name, bool outgoing) {
    // The heading and column row are written even when there is no header or no matching line, so
    // an empty table still appears.
    page += "<h2>" + escape(heading) + "</h2>\n<table><tr><th>" + escape(texts::kCookie) +
            "</th><th>" + escape(texts::kExpires) + "</th><th>" + escape(texts::kDomain) +
            "</th><th>" + escape(texts::kPath) + "</th></tr>\n";
    // A missing header (no request or response parsed) iterates an empty vector instead.
    for (const HeaderLine& line : header ? header->headers : std::vector<HeaderLine>{}) {
        if (!header_strings::iequals(line.name, name)) continue;
        const CookieHeader cookie(line.value, outgoing);
        // Only names are joined: for "sid=abc; Secure; Path=/" the cell reads "sid; Secure",
        // because the path went into cookie.path during parsing.
        std::string names;
        for (const CookieAttribute& part : cookie.attributes)
            names += (names.empty() ? "" : "; ") + part.name;
        page += "<tr><td>" + escape(names) + "</td><td>" + escape(expiry_text(cookie)) +
                "</td><td>" + escape(cookie.domain) + "</td><td>" + escape(cookie.path) +
                "</td></tr>\n";
    }
    page += "</table>\n";
}

}  // namespace

void cookies_show(ClientConnection& connection) {
    std::string page = command_page_start(connection, texts::kCookiesTitle);
    // Cookie lines are parsed as outgoing, so there only "$"-prefixed names count as attributes.
    add_cookies(page, texts::kSentCookie, connection.txn.request.get(), "Cookie", true);
    add_cookies(page, texts::kReceivedCookie, connection.txn.response.get(), "Set-Cookie", false);
    command_page_finish(connection, page);
}

// Runs as a response filter; a missing connection or a request without the "cookies" command
// passes on untouched.
Verdict cookies_page_run(void*, ClientConnection* connection, Filebuf*) {
    if (connection == nullptr || !url_command_find(connection->txn.url_commands, "cookies"))
        return Verdict::Continue;
    cookies_show(*connection);
    // The server's body stays unread: its connection cannot serve another request.
    connection->keepalive_server = false;
    return Verdict::Stop;
}
