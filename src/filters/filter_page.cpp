// The answers of the filters: the block page, and the diagnostic pages ("which entry blocks
// this URL", "what does this page score") answered in place of the page the client asked for.
#include "filters/filter_page.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "config/section.h"
#include "filters/keyword.h"
#include "filters/rewrite.h"
#include "http/access_record.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/access_log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/text.h"
#include "templates/template.h"

bool filters_page_send(ClientConnection& connection, std::string_view title,
                       std::string_view content_html) {
    if ((connection.txn.flags & CONN_CLIENT_DONE) || !connection.client ||
        connection.client->failed())
        return false;
    // The escaped title serves as both the <title> and the <h1>, so a title such as "a<b" is shown
    // as text in each place and is not read as markup.
    const std::string heading = string_to_html(title);
    Filebuf page;
    page.add("<html>\n<head>\n<title>");
    page.add(heading);
    page.add(
        "</title>\n<link rel=\"stylesheet\" href=\"/template/interface.css\">\n</head>\n"
        "<body>\n<h1>");
    page.add(heading);
    page.add("</h1>\n");
    page.add(content_html);
    page.add("\n</body>\n</html>\n");
    auto header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->status = 200;
    header->content_type = "text/html";
    header->cache_control = "no-cache";
    header->content_length = page.size();
    header->flags |= HEADER_FLAG_LENGTH;
    // This answer never reads the request's body, so a request that carried one ends keep-alive
    // for the client.
    if (connection.txn.request && (connection.txn.request->flags & HEADER_FLAG_HAS_BODY))
        connection.keepalive_client = false;
    access_log_own_answer(connection, 200, LOG_CACHE_MISS);
    // A HEAD request gets the header with Content-Length set to the full page size but no body,
    // and the access log records size 0: a 512-byte page logs 512 for GET and 0 for HEAD.
    const bool head_only = (connection.txn.flags & CONN_HEAD) != 0;
    connection.txn.logentry.size = head_only ? 0 : page.size();
    connection.txn.logentry.mime = header->content_type;
    // If the header cannot be sent, the body is never written and the caller gets false.
    if (header_send(*header, connection, SIDE_CLIENT, HEADER_TO_CLIENT) < 0) return false;
    if (!head_only) connection.client->write_filebuf(page);
    connection.client->flush();
    // The result is the socket's state after the body write and flush, so a write that failed
    // partway still returns false.
    return !connection.client->failed();
}

bool filters_pattern_compile(const std::string& text, RegexPtr& out) {
    // An empty pattern leaves out untouched and counts as compiled, so an empty host or name is no
    // condition; only a null result from reg_compile is a failure.
    if (text.empty()) return true;
    out = reg_compile(text, 1);
    return out != nullptr;
}

bool filters_entry_disable(bool compiled, bool& enabled) {
    // Only the case compiled=false with enabled=true changes anything: enabled becomes false and
    // the result is true, so the caller logs once; an entry already disabled stays silent even
    // when its pattern is broken.
    if (compiled || !enabled) return false;
    enabled = false;
    return true;
}

const char* filters_entry_name(const std::string& comment) {
    // The returned pointer points into comment and is valid only while that string lives and is
    // unchanged.
    return comment.empty() ? "(no comment)" : comment.c_str();
}

std::string filters_item_html(const Item& item) {
    std::string out = "<table class=\"list\">\n";
    for (const Field& field : item.fields) {
        out += "<tr><td>" + string_to_html(field.comment.empty() ? field.name : field.comment) +
               "</td><td>" + string_to_html(field.text) + "</td></tr>\n";
    }
    return out + "</table>";
}

std::string filters_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // The first vsnprintf consumed args, so the write uses the va_copy. For "%s!" with "ab",
    // length is 3, the string gets 3 chars, and size()+1 leaves room for the terminator the string
    // already owns. A negative length gives an empty string.
    std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

void filters_refuse(ClientConnection& connection, const std::string& page,
                    std::string_view log_filter, std::string_view log_reason) {
    // A refusal is answered as one (403); a configured template that does not exist falls back
    // to the built-in block page rather than leaving the request unanswered.
    constexpr const char* kBuiltin = "blocked";
    // The built-in page is tried only when a different template failed, so a failing "blocked" is
    // not retried; the refusal is logged whichever send succeeded.
    if (!template_send(connection, page, 403) && page != kBuiltin)
        template_send(connection, kBuiltin, 403);
    access_log_refusal(connection, 403, log_filter, log_reason);
}

bool filters_read_bodies(const BodyReaders& readers, const ClientConnection& connection) {
    const uint32_t bypass = connection.txn.bypass_mask;
    // One body reader is enough, and each one counts only when the request does not carry that
    // reader's own bypass bit.
    return (readers.keyword && readers.keyword->reads_bodies() && !(bypass & BYPASS_KEYWORD)) ||
           (readers.rewrite && readers.rewrite->rewrites_bodies() && !(bypass & BYPASS_REWRITE));
}

std::string filters_decodable_codings(std::string_view accept_encoding) {
    std::string out;
    for (const std::string& piece : string_break(accept_encoding, ',')) {
        std::string_view token = piece;
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        // The name stops at the first ';', space or tab and is lowercased only for the check; the
        // token is copied unchanged. "gzip;q=1.0, br, Deflate" gives "gzip;q=1.0, Deflate".
        std::string name(token.substr(0, token.find_first_of("; \t")));
        string_tolower(name);
        if (name != "gzip" && name != "x-gzip" && name != "deflate" && name != "identity") continue;
        if (!out.empty()) out += ", ";
        out.append(token);
    }
    return out;
}

Verdict filters_request_out_run(void* self, ClientConnection* connection, Filebuf*) {
    if (filters_read_bodies(*static_cast<const BodyReaders*>(self), *connection)) {
        HttpHeader& request = *connection->txn.request;
        // The header is rewritten only when a body may be read, and the result can be empty when
        // the client offered no decodable coding.
        request.accept_encoding = filters_decodable_codings(request.accept_encoding);
    }
    return Verdict::Continue;
}
