// The pages URL commands show.
#include "proxy/command_pages.h"

#include <algorithm>
#include <string_view>

#include "cache/cache.h"
#include "filters/cookies.h"
#include "http/answer.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/html_stream.h"
#include "net/filebuf.h"
#include "proxy/command_pages_texts.h"
#include "proxy/parent_check.h"
#include "proxy/proto_cache.h"
#include "runtime/text.h"

namespace texts = command_pages_texts;

namespace {

std::string escape(std::string_view text) {
    return string_to_html(text);
}

/// The pattern with each "%s" replaced by the next of the values, in order, and "%d" by the
/// number.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> values,
                   int number = 0) {
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char kind = pattern[i] == '%' && i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (kind == 's' && next != values.end()) {
            out += *next++;
            ++i;
        } else if (kind == 'd') {
            out += std::to_string(number);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

/// "host" and "path" of the request, for the titles.
std::pair<std::string, std::string> subject(const ClientConnection& connection) {
    const HttpHeader* request = connection.txn.request.get();
    if (!request) return {};
    return {request->host, request->path};
}

/// The page with a title "pattern" filled with the request's host and path, escaped.
std::string page_start(const ClientConnection& connection, const char* pattern) {
    auto [host, path] = subject(connection);
    const std::string title = escape(format(pattern, {host, path}));
    return format(texts::kPageStart, {title, title});
}

void page_finish(ClientConnection& connection, std::string& page) {
    page += texts::kPageEnd;
    answer_page(connection, 200, "text/html", page, "no-store");
}

void add_pre(std::string& page, std::string_view heading, std::string_view text) {
    page += "<h2>";
    page += escape(heading);
    page += "</h2>\n<pre>";
    page += escape(text);
    page += "</pre>\n";
}

void add_row(std::string& page, std::string_view name, std::string_view value) {
    page += "<tr><td>";
    page += escape(name);
    page += "</td><td>";
    page += escape(value);
    page += "</td></tr>\n";
}

void add_list(std::string& page, const StringList& names) {
    page += "<ul>\n";
    for (const std::string& name : names) page += "<li>" + escape(name) + "</li>\n";
    if (names.empty()) page += "<li>" + std::string(texts::kNone) + "</li>\n";
    page += "</ul>\n";
}

bool is_credentials(std::string_view name) {
    return name == "CLIENT[authorization]" || name == "CLIENT[proxy-authorization]";
}

/// The lines a filtered header keeps, as a Type/Value table; secrets masked.
void add_filtered(std::string& page, std::string_view heading, const HttpHeader& header) {
    if (!(header.flags & HEADER_FLAG_FILTERED)) return;
    page += "<h2>" + escape(heading) + " " + escape(texts::kFiltered) + "</h2>\n<table><tr><th>" +
            escape(texts::kType) + "</th><th>" + escape(texts::kValue) + "</th></tr>\n";
    for (const HeaderLine& line : header.filtered_headers)
        add_row(page, line.name, header_is_secret(line.name) ? texts::kMasked : line.value);
    page += "</table>\n";
}

std::string expiry_text(const CookieHeader& cookie) {
    if (!cookie.has_expiry) return "";
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &cookie.expiry);
    return date;
}

/// One table of the cookie lines of a header whose name is name.
void add_cookies(std::string& page, std::string_view heading, const HttpHeader* header,
                 std::string_view name, bool outgoing) {
    page += "<h2>" + escape(heading) + "</h2>\n<table><tr><th>" + escape(texts::kCookie) +
            "</th><th>" + escape(texts::kExpires) + "</th><th>" + escape(texts::kDomain) +
            "</th><th>" + escape(texts::kPath) + "</th></tr>\n";
    for (const HeaderLine& line : header ? header->headers : std::vector<HeaderLine>{}) {
        if (!header_strings::iequals(line.name, name)) continue;
        const CookieHeader cookie(line.value, outgoing);
        std::string names;
        for (const CookieAttribute& part : cookie.attributes)
            names += (names.empty() ? "" : "; ") + part.name;
        page += "<tr><td>" + escape(names) + "</td><td>" + escape(expiry_text(cookie)) +
                "</td><td>" + escape(cookie.domain) + "</td><td>" + escape(cookie.path) +
                "</td></tr>\n";
    }
    page += "</table>\n";
}

/// A stored header as the cache page shows it: secrets masked, and of each line recording a
/// request header a variant was kept for, only the header's name. Its value was another
/// client's (an API key, a token): the page shows it to whoever asks.
std::string stored_header_shown(std::string_view header_text) {
    const std::string masked = header_dump_masked(header_text);
    const std::string_view text = masked;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        const size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !header_strings::iequals(header_strings::trim_blanks(line.substr(0, colon)),
                                     kVariedLine)) {
            out.append(line);
            continue;
        }
        // "X-Filtrella-Varied: <name>: <value>", or without ": <value>" when it was not sent.
        const size_t ending =
            std::max(colon + 1, std::min(line.find_first_of("\r\n"), line.size()));
        const std::string_view recorded = line.substr(colon + 1, ending - colon - 1);
        const size_t value_colon = recorded.find(':');
        out.append(line.substr(0, colon + 1)).append(recorded.substr(0, value_colon));
        if (value_colon != std::string_view::npos) out.append(": ").append(texts::kMasked);
        out.append(line.substr(ending));
    }
    return out;
}

/// A time as an HTTP date, or empty for none.
std::string gmt_text(time_t when) {
    return when > 0 ? http_date(when) : std::string();
}

std::string limit_text(uint64_t limit) {
    return limit == CONNECTION_UNLIMITED ? std::string(texts::kUnlimited) : std::to_string(limit);
}

}  // namespace

void show_headers(ClientConnection& connection) {
    std::string page = page_start(connection, texts::kHeadersTitle);
    // Credentials are never shown back, not even to the client that sent them.
    if (connection.txn.request)
        add_pre(page, texts::kClientHeader, header_dump_masked(connection.txn.request->raw));
    if (connection.txn.response)
        add_pre(page, texts::kServerHeader, header_dump_masked(connection.txn.response->raw));
    if (connection.txn.request) add_filtered(page, texts::kClientHeader, *connection.txn.request);
    if (connection.txn.response) add_filtered(page, texts::kServerHeader, *connection.txn.response);
    page_finish(connection, page);
}

void interface_cookies_show(ClientConnection& connection) {
    std::string page = page_start(connection, texts::kCookiesTitle);
    add_cookies(page, texts::kSentCookie, connection.txn.request.get(), "Cookie", true);
    add_cookies(page, texts::kReceivedCookie, connection.txn.response.get(), "Set-Cookie", false);
    page_finish(connection, page);
}

void show_variables(ClientConnection& connection) {
    std::string page = page_start(connection, texts::kVariablesTitle);
    page += "<table><tr><th>" + std::string(texts::kName) + "</th><th>" +
            std::string(texts::kValue) + "</th></tr>\n";
    for (const auto& [name, value] : connection_variables_all(connection))
        add_row(page, name, is_credentials(name) ? std::string_view("***") : value);
    page += "</table>\n";
    page_finish(connection, page);
}

void show_profiles(ClientConnection& connection) {
    std::string page = page_start(connection, texts::kProfilesTitle);
    add_list(page, connection.profiles);
    const std::string user = connection.identity.substr(0, connection.identity.rfind('@'));
    const std::string dn = connection.ldap_dn.empty() ? texts::kNotAvailable : connection.ldap_dn;
    page += "<p>" + format(texts::kLdapProfiles, {escape(user), escape(dn)}) + "</p>\n";
    add_list(page, connection.ldap_profiles);
    page_finish(connection, page);
}

void show_filebuf(ClientConnection& connection, const Filebuf& body) {
    std::string page = page_start(connection, texts::kRawTitle);
    page += "<pre>";
    page += escape(body.view());
    page += "</pre>\n";
    page_finish(connection, page);
}

std::string htmltree_text(const HtmlStreamNode* root) {
    std::string out;
    htmlstream_walk(root, [&](const HtmlStreamNode& node, int depth) {
        out.append(static_cast<size_t>(depth) * 2, ' ');
        if (node.is_tag()) {
            out += '<';
            out += node.tag->name;
            for (const HtmlStreamAttribute& a : node.tag->attributes) {
                out += ' ';
                out += a.name;
                out += "=\"";
                out += a.value;
                out += '"';
            }
            out += '>';
        } else {
            out += node.text;
        }
        out += '\n';
    });
    return out;
}

void show_htmltree(ClientConnection& connection, const HtmlStream& stream) {
    std::string page = page_start(connection, texts::kTreeTitle);
    if (stream.cut())
        page +=
            "<p>" + format(texts::kTreeCut, {}, static_cast<int>(HTMLSTREAM_NODES_MAX)) + "</p>\n";
    // Text and attributes come from the page: escaped, they show as written and run nothing.
    page += "<pre>";
    page += escape(htmltree_text(stream.root()));
    page += "</pre>\n";
    page_finish(connection, page);
}

void limits_show(ClientConnection& connection) {
    std::string page = page_start(connection, texts::kLimitsTitle);
    page += "<table>\n";
    add_row(page, texts::kDownloadLimit, limit_text(connection.download_left));
    add_row(page, texts::kUploadLimit, limit_text(connection.upload_limit));
    page += "</table>\n";
    page_finish(connection, page);
}

void cache_show(ClientConnection& connection) {
    const HttpHeader* request = connection.txn.request.get();
    const std::string title =
        request ? escape(format(texts::kCacheTitle,
                                {request->protocol, request->host, request->path}, request->port))
                : std::string();
    std::string page = format(texts::kPageStart, {title, title});
    const auto info =
        cache_section && request ? cache_section->object_info(cache_key(connection)) : std::nullopt;
    if (!info) {
        page += "<p>" + std::string(texts::kNothingFound) + "</p>\n";
        page_finish(connection, page);
        return;
    }
    const time_t now = CacheSection::now();
    page += "<table>\n";
    add_row(page, texts::kCacheFile, info->file.empty() ? texts::kCacheMemory : info->file);
    add_row(page, texts::kCacheSize, std::to_string(info->size));
    add_row(page, texts::kCacheHeaderSize, std::to_string(info->header_length));
    add_row(page, texts::kCacheStored, gmt_text(info->mtime));
    add_row(page, texts::kCacheAccessed, gmt_text(info->atime));
    add_row(page, texts::kCacheExpiry, gmt_text(info->expires));
    add_row(page, texts::kCacheLastModified, gmt_text(info->lastmod));
    add_row(page, texts::kCacheAge, std::to_string(now - info->mtime));
    if (info->expires > 0)
        add_row(page, texts::kCacheFreshFor, std::to_string(info->expires - now));
    add_row(page, texts::kCacheMd5, info->md5);
    add_row(page, texts::kCacheFlags, CacheSection::flag_string(info->flags));
    add_row(page, texts::kCacheReaders, std::to_string(info->refcount));
    page += "</table>\n";
    add_pre(page, texts::kCacheHeader, stored_header_shown(info->header_text));
    page_finish(connection, page);
}

void show_proxytest(ClientConnection& connection, const ParentCheckResult& result) {
    std::string page = page_start(connection, texts::kProxyTestTitle);
    switch (result.outcome) {
        case ParentCheckOutcome::NotForwarding:
            page += "<p>" + std::string(texts::kNotForwarding) + "</p>\n";
            break;
        case ParentCheckOutcome::Received:
            add_pre(page, format(texts::kHeadersReceived, {result.peer}, result.peer_port),
                    header_dump_masked(result.headers));
            break;
        case ParentCheckOutcome::NoConnectBack:
            page += "<p>" + escape(format(texts::kNoConnectBack, {result.peer}, result.peer_port)) +
                    "</p>\n";
            break;
    }
    page_finish(connection, page);
}
