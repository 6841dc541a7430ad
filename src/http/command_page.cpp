// The building blocks of the pages URL commands show.
#include "http/command_page.h"

#include "http/answer.h"
#include "http/command_page_texts.h"
#include "http/connection.h"
#include "runtime/text.h"

namespace texts = command_page_texts;

// Escaping goes through string_to_html; every other helper here runs names, values, headings and
// text through this before they enter the page.
std::string command_page_escape(std::string_view text) {
    return string_to_html(text);
}

std::string command_page_format(std::string_view pattern,
                                std::initializer_list<std::string_view> values, int number) {
    std::string out;
    auto next = values.begin();
    // Walks the pattern once and consumes values left to right, so command_page_format("%s:%d",
    // {"a"}, 5) gives "a:5". A "%s" with no value left, a "%" at the end, or a "%" before any
    // other letter is copied as it stands.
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

std::string command_page_titled(std::string_view title) {
    // The page start holds two "%s" places, the title element and the h1 heading, and both get the
    // same text. That text is not escaped here, so callers pass it already escaped.
    return command_page_format(texts::kPageStart, {title, title});
}

std::string command_page_start(const ClientConnection& connection, const char* pattern) {
    const HttpHeader* request = connection.txn.request.get();
    const std::string host = request ? request->host : std::string();
    const std::string path = request ? request->path : std::string();
    // The whole filled pattern is escaped, the pattern's own words included. Without a request
    // header, host and path are empty.
    return command_page_titled(command_page_escape(command_page_format(pattern, {host, path})));
}

void command_page_finish(ClientConnection& connection, std::string& page) {
    // Closes the page that command_page_titled or command_page_start opened; the finished page is
    // then sent as the answer.
    page += texts::kPageEnd;
    answer_page(connection, 200, "text/html", page, "no-store");
}

void command_page_pre(std::string& page, std::string_view heading, std::string_view text) {
    page += "<h2>";
    page += command_page_escape(heading);
    page += "</h2>\n<pre>";
    page += command_page_escape(text);
    page += "</pre>\n";
}

void command_page_row(std::string& page, std::string_view name, std::string_view value) {
    page += "<tr><td>";
    page += command_page_escape(name);
    page += "</td><td>";
    page += command_page_escape(value);
    page += "</td></tr>\n";
}

void command_page_list(std::string& page, const StringList& names) {
    page += "<ul>\n";
    for (const std::string& name : names) page += "<li>" + command_page_escape(name) + "</li>\n";
    // An empty list still shows one item, the "none" text, instead of an empty ul element.
    if (names.empty()) page += "<li>" + std::string(texts::kNone) + "</li>\n";
    page += "</ul>\n";
}
