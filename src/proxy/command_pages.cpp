// The pages URL commands show.
#include "proxy/command_pages.h"

#include <algorithm>
#include <string_view>

#include "http/command_page.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/html_stream.h"
#include "net/filebuf.h"
#include "proxy/command_pages_texts.h"
#include "proxy/parent_check.h"

namespace texts = command_pages_texts;

namespace {

// An exact, case-sensitive match on the two variable names that carry credentials; show_variables
// shows "***" for their values.
bool is_credentials(std::string_view name) {
    return name == "CLIENT[authorization]" || name == "CLIENT[proxy-authorization]";
}

/// The lines a filtered header keeps, as a Type/Value table; secrets masked.
void add_filtered(std::string& page, std::string_view heading, const HttpHeader& header) {
    // A header that was not filtered adds nothing, not even a heading, so the page keeps only its
    // raw dump.
    if (!(header.flags & HEADER_FLAG_FILTERED)) return;
    // The heading and column titles pass through command_page_escape before they go into the HTML,
    // so the heading reads, for example, "Client header Filtered".
    page += "<h2>" + command_page_escape(heading) + " " + command_page_escape(texts::kFiltered) +
            "</h2>\n<table><tr><th>" + command_page_escape(texts::kType) + "</th><th>" +
            command_page_escape(texts::kValue) + "</th></tr>\n";
    // Each filtered line gets one row; for a name that header_is_secret accepts, kMasked takes the
    // place of the value.
    for (const HeaderLine& line : header.filtered_headers)
        command_page_row(page, line.name,
                         header_is_secret(line.name) ? texts::kMasked : line.value);
    page += "</table>\n";
}

// CONNECTION_UNLIMITED shows as "unlimited"; any other value, 0 included, shows as its decimal
// number.
std::string limit_text(uint64_t limit) {
    return limit == CONNECTION_UNLIMITED ? std::string(texts::kUnlimited) : std::to_string(limit);
}

}  // namespace

void show_headers(ClientConnection& connection) {
    std::string page = command_page_start(connection, texts::kHeadersTitle);
    // Credentials are never shown back, not even to the client that sent them.
    if (connection.txn.request)
        command_page_pre(page, texts::kClientHeader,
                         header_dump_masked(connection.txn.request->raw));
    if (connection.txn.response)
        command_page_pre(page, texts::kServerHeader,
                         header_dump_masked(connection.txn.response->raw));
    // The raw dumps come first, then the filtered tables, client before server in both; a missing
    // request or response leaves out both its dump and its table.
    if (connection.txn.request) add_filtered(page, texts::kClientHeader, *connection.txn.request);
    if (connection.txn.response) add_filtered(page, texts::kServerHeader, *connection.txn.response);
    command_page_finish(connection, page);
}

void show_variables(ClientConnection& connection) {
    std::string page = command_page_start(connection, texts::kVariablesTitle);
    page += "<table><tr><th>" + std::string(texts::kName) + "</th><th>" +
            std::string(texts::kValue) + "</th></tr>\n";
    // Every variable gets one row, in the order connection_variables_all gives them; only the two
    // credential names show "***".
    for (const auto& [name, value] : connection_variables_all(connection))
        command_page_row(page, name, is_credentials(name) ? std::string_view("***") : value);
    page += "</table>\n";
    command_page_finish(connection, page);
}

void show_profiles(ClientConnection& connection) {
    std::string page = command_page_start(connection, texts::kProfilesTitle);
    command_page_list(page, connection.profiles);
    // Keeps what comes before the last '@'. With no '@', rfind gives npos and substr(0, npos)
    // keeps the whole identity; "a@b@c" gives "a@b".
    const std::string user = connection.identity.substr(0, connection.identity.rfind('@'));
    // An empty DN shows as kNotAvailable.
    const std::string dn = connection.ldap_dn.empty() ? texts::kNotAvailable : connection.ldap_dn;
    // Both values are escaped before they go into kLdapProfiles, whose own <B> markup stays live.
    page += "<p>" +
            command_page_format(texts::kLdapProfiles,
                                {command_page_escape(user), command_page_escape(dn)}) +
            "</p>\n";
    command_page_list(page, connection.ldap_profiles);
    command_page_finish(connection, page);
}

void show_filebuf(ClientConnection& connection, const Filebuf& body) {
    std::string page = command_page_start(connection, texts::kRawTitle);
    page += "<pre>";
    // The whole body is escaped, so any markup in it shows as text.
    page += command_page_escape(body.view());
    page += "</pre>\n";
    command_page_finish(connection, page);
}

std::string htmltree_text(const HtmlStreamNode* root) {
    std::string out;
    htmlstream_walk(root, [&](const HtmlStreamNode& node, int depth) {
        // Two spaces per level of depth, so a node at depth 3 starts with six spaces.
        out.append(static_cast<size_t>(depth) * 2, ' ');
        if (node.is_tag()) {
            out += '<';
            out += node.tag->name;
            // Attributes follow in their stored order, each value written between double quotes as
            // it is; nothing is escaped at this step.
            for (const HtmlStreamAttribute& a : node.tag->attributes) {
                out += ' ';
                out += a.name;
                out += "=\"";
                out += a.value;
                out += '"';
            }
            out += '>';
        } else {
            // A text node's text goes out as it is, so a text holding newlines spans several
            // lines.
            out += node.text;
        }
        out += '\n';
    });
    return out;
}

void show_htmltree(ClientConnection& connection, const HtmlStream& stream) {
    std::string page = command_page_start(connection, texts::kTreeTitle);
    // When the tree stopped at HTMLSTREAM_NODES_MAX, a note giving that bound comes before the
    // tree.
    if (stream.cut())
        page += "<p>" +
                command_page_format(texts::kTreeCut, {}, static_cast<int>(HTMLSTREAM_NODES_MAX)) +
                "</p>\n";
    // Text and attributes come from the page: escaped, they show as written and run nothing.
    page += "<pre>";
    page += command_page_escape(htmltree_text(stream.root()));
    page += "</pre>\n";
    command_page_finish(connection, page);
}

void limits_show(ClientConnection& connection) {
    std::string page = command_page_start(connection, texts::kLimitsTitle);
    page += "<table>\n";
    // The download row shows download_left, what is still left, while the upload row shows
    // upload_limit.
    command_page_row(page, texts::kDownloadLimit, limit_text(connection.download_left));
    command_page_row(page, texts::kUploadLimit, limit_text(connection.upload_limit));
    page += "</table>\n";
    command_page_finish(connection, page);
}

void show_proxytest(ClientConnection& connection, const ParentCheckResult& result) {
    std::string page = command_page_start(connection, texts::kProxyTestTitle);
    // The switch has no default, so any other outcome adds nothing between the page's start and
    // finish.
    switch (result.outcome) {
        case ParentCheckOutcome::NotForwarding:
            page += "<p>" + std::string(texts::kNotForwarding) + "</p>\n";
            break;
        case ParentCheckOutcome::Received:
            // The heading holds the peer and its port, for example "Headers received from
            // <peer>:<port>", and the dump below it has its credentials masked.
            command_page_pre(
                page, command_page_format(texts::kHeadersReceived, {result.peer}, result.peer_port),
                header_dump_masked(result.headers));
            break;
        case ParentCheckOutcome::NoConnectBack:
            // The formatted text carries the peer's name and is escaped before it goes into the
            // paragraph.
            page += "<p>" +
                    command_page_escape(command_page_format(texts::kNoConnectBack, {result.peer},
                                                            result.peer_port)) +
                    "</p>\n";
            break;
    }
    command_page_finish(connection, page);
}
