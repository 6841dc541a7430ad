// HTTP header model: regenerating header blocks for the next hop, and the stamping helpers.
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <random>

#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/header_texts.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/clock.h"
#include "runtime/options.h"
#include "version.h"

using namespace header_strings;

namespace {

// Set by header_set_cookie_filter. While its run member is null, every cookie line is copied
// unchanged. Otherwise run receives self, the connection, the line, the direction and a string for
// a replacement value.
HeaderCookieFilter cookie_filter;

}  // namespace

// Only the codes listed here get their phrase; any other status, for example 418, is written as
// "Unknown" after its number.
const char* http_reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

namespace {

bool unsafe_value(std::string_view value) {
    return has_line_break(value);
}

// "Name: value\r\n"; a value that could split the line is never written.
void add_line(std::string& out, std::string_view name, std::string_view value) {
    // A value holding CR, LF or NUL drops the whole line, name included, and logs only the name.
    // The caller is not told the line is missing, and the name itself is not checked here.
    if (unsafe_value(value)) {
        std::string shown(name);
        putlog(LOG_SECURITY | LOG_HEADER, header_texts::kUnsafeValue, shown.c_str());
        return;
    }
    out.append(name).append(": ").append(value).append("\r\n");
}

void add_if_set(std::string& out, std::string_view name, const std::string& value) {
    if (!value.empty()) add_line(out, name, value);
}

// A client-bound kind, or any header typed as a response, gets a status line; everything else gets
// a request line whose target depends on the destination.
void add_start_line(std::string& out, const HttpHeader& header, int kind) {
    if (kind == HEADER_TO_CLIENT || header.type == HEADER_RESPONSE) {
        out.append("HTTP/1.1 ").append(std::to_string(header.status)).append(" ");
        out.append(http_reason_phrase(header.status)).append("\r\n");
        return;
    }
    out.append(header.method).append(" ");
    // Toward the origin server the target is the path alone, and CONNECT uses host:port. With both
    // user and password set, the absolute URL is rebuilt with them url-encoded: user "a b" and
    // password "x@y" become "a+b:x%40y@". Otherwise the stored url is reused as is.
    if (kind == HEADER_TO_SERVER) {
        out.append(header.path);
    } else if (header.type == HEADER_CONNECT) {
        out.append(header.host).append(":").append(std::to_string(header.port));
    } else if (!header.user.empty() && !header.password.empty()) {
        out.append(header.protocol).append("://").append(url_encode_text(header.user));
        out.append(":").append(url_encode_text(header.password)).append("@");
        out.append(header.host).append(":").append(std::to_string(header.port));
        out.append(header.path);
    } else {
        out.append(header.url);
    }
    out.append(" HTTP/1.1\r\n");
}

// This is a case-insensitive prefix match, so "Cookie2" and "Set-Cookie2" also go through the
// cookie filter.
bool is_cookie_line(std::string_view name) {
    return istarts_with(name, "Set-Cookie") || istarts_with(name, "Cookie");
}

// Blocked-cookie log lines name the request's host, or an empty string when the transaction has no
// request.
const char* cookie_host(const ClientConnection& connection) {
    return connection.txn.request ? connection.txn.request->host.c_str() : "";
}

/// The lines past the first few blocked cookies of a block, in one line.
void log_cookies_blocked_more(const HttpHeader& header, const ClientConnection& connection,
                              const LogQuota& blocked) {
    // Nothing is logged when every blocked line fit within the quota.
    if (blocked.over() == 0) return;
    putlog(LOG_COOKIE,
           header.type != HEADER_RESPONSE ? header_texts::kCookieBlockedOutMore
                                          : header_texts::kCookieBlockedInMore,
           cookie_host(connection), static_cast<long long>(blocked.over()));
}

void add_cookie_line(std::string& out, const HeaderLine& line, const HttpHeader& header,
                     ClientConnection& connection, LogQuota& blocked) {
    // Every header that is not a response, CONNECT included, counts as outgoing for the filter and
    // for the log text.
    const bool outgoing = header.type != HEADER_RESPONSE;
    if (cookie_filter.run == nullptr) {
        add_line(out, line.name, line.value);
        return;
    }
    std::string value;
    // A negative verdict drops the line, and 1 writes the filter's value under the original name.
    // Any other verdict keeps the received value. Cookie lines reach here whatever their forward
    // mark.
    int verdict = cookie_filter.run(cookie_filter.self, connection, line, outgoing, value);
    if (verdict < 0) {
        // Only blocks that take() admits are logged one by one. The rest are counted by the quota
        // and reported together in one summary line after the loop.
        if (blocked.take())
            putlog(LOG_COOKIE,
                   outgoing ? header_texts::kCookieBlockedOut : header_texts::kCookieBlockedIn,
                   cookie_host(connection));
        return;
    }
    add_line(out, line.name, verdict == 1 ? std::string_view(value) : line.value);
}

// The framing lines are written from the record's fields only, whatever a filter left marked
// for forwarding: a copied one could contradict them.
bool is_framing_line(std::string_view name) {
    return iequals(name, "Transfer-Encoding") || iequals(name, "Content-Length");
}

void add_header_lines(std::string& out, const HttpHeader& header, ClientConnection& connection) {
    // Once a filter has run, its filtered_headers list replaces the received lines entirely.
    const auto& lines =
        (header.flags & HEADER_FLAG_FILTERED) ? header.filtered_headers : header.headers;
    LogQuota blocked;
    for (const HeaderLine& line : lines) {
        // Non-cookie lines are copied only when marked 1 for forwarding. Length and
        // transfer-coding lines are skipped here because add_framing writes them later.
        if (is_cookie_line(line.name))
            add_cookie_line(out, line, header, connection, blocked);
        else if (line.forward == 1 && !is_framing_line(line.name))
            add_line(out, line.name, line.value);
    }
    // This runs once per block, after every line has been seen, so the summary carries the final
    // overflow count.
    log_cookies_blocked_more(header, connection, blocked);
}

void add_framing(std::string& out, const HttpHeader& header) {
    // Example: chunked set together with the length flag writes only "Transfer-Encoding: chunked".
    // Neither set writes no framing line at all.
    add_if_set(out, "Content-Type", header.content_type);
    // Never both: a recipient could frame the body by either.
    if (header.chunked)
        out.append("Transfer-Encoding: chunked\r\n");
    else if (header.flags & HEADER_FLAG_LENGTH)
        add_line(out, "Content-Length", std::to_string(header.content_length));
}

void add_request_lines(std::string& out, const HttpHeader& header,
                       const ClientConnection& connection) {
    add_if_set(out, "Authorization", header.authorization);
    add_if_set(out, "If-Modified-Since", header.if_modified_since);
    add_if_set(out, "Referer", header.referer);
    add_if_set(out, "User-Agent", header.user_agent);
    add_if_set(out, "Range", header.range);
    add_if_set(out, "Accept-Encoding", header.accept_encoding);
    // Host omits the port only when it equals the scheme's default and the request is not CONNECT.
    // http on 80 gives "Host: h" and http on 8080 gives "Host: h:8080". A scheme with no known
    // default (0), such as https on 443, always carries the port.
    if (header.type != HEADER_CONNECT && header.port == protocol_default_port(header.protocol))
        add_line(out, "Host", header.host);
    else
        add_line(out, "Host", header.host + ":" + std::to_string(header.port));
    // Toward the server, Connection follows keepalive_server; toward the client,
    // add_response_lines follows keepalive_client instead.
    add_line(out, "Connection", connection.keepalive_server ? "keep-alive" : "close");
    add_if_set(out, "X-Forwarded-For", header.x_forwarded_for);
    add_if_set(out, "Via", header.via);
    add_if_set(out, "Encapsulated", header.encapsulated);
}

void add_response_lines(std::string& out, const HttpHeader& header, ClientConnection& connection) {
    add_if_set(out, "Cache-Control", header.cache_control);
    add_if_set(out, "Expires", header.expires);
    add_if_set(out, "Last-Modified", header.last_modified);
    add_if_set(out, "Location", header.location);
    // Joined from several received lines, each already free of line breaks.
    if (!header.www_authenticate.empty())
        out.append("WWW-Authenticate: ").append(header.www_authenticate).append("\r\n");
    add_if_set(out, "Proxy-Authenticate", header.proxy_authenticate);
    add_if_set(out, "Content-Encoding", header.content_encoding);
    // A body that ends only when the connection closes ends keep-alive; answers that never
    // carry a body need no length.
    const bool bodyless = (connection.txn.flags & CONN_HEAD) ||
                          (header.status >= 100 && header.status < 200) || header.status == 204 ||
                          header.status == 304;
    // Example: a 200 answer with neither chunked nor the length flag turns keepalive_client off
    // before the Connection line is written, so this call changes the connection as well as the
    // text. HEAD answers, 1xx, 204 and 304 leave it untouched.
    if (!bodyless && !(header.flags & HEADER_FLAG_LENGTH) && !header.chunked)
        connection.keepalive_client = false;
    // Clients read Connection; clients of a proxy may read Proxy-Connection instead.
    const char* keep = connection.keepalive_client ? "keep-alive" : "close";
    add_line(out, "Connection", keep);
    // Proxy-Connection is left out only when the client's request was origin-form. With no request
    // on the transaction, both lines are written.
    bool origin_form = connection.txn.request && connection.txn.request->type == HEADER_ORIGIN;
    if (!origin_form) add_line(out, "Proxy-Connection", keep);
    add_if_set(out, "X-Cache", header.x_cache);
    add_if_set(out, "Age", header.age);
    add_if_set(out, "Warning", header.warning);
    // Any challenge sent to the client is followed by the Proxy-support line.
    if (!header.www_authenticate.empty())
        add_line(out, header_texts::kProxySupport, header_texts::kSessionBased);
}

}  // namespace

// The filter is copied whole, and later generation calls use that copy.
void header_set_cookie_filter(const HeaderCookieFilter& filter) {
    cookie_filter = filter;
}

// Appends to out without clearing it. The order is: start line, kept received lines, framing,
// parent-only lines, then response or request lines built from the record's fields, then the blank
// line ending the block. Every kind other than HEADER_TO_CLIENT gets the request lines.
void header_generate(std::string& out, const HttpHeader& header, ClientConnection& connection,
                     int kind) {
    // Reserves room for the received block plus 256 bytes of generated lines, so most blocks
    // append without reallocating.
    out.reserve(out.size() + header.raw.size() + 256);
    add_start_line(out, header, kind);
    add_header_lines(out, header, connection);
    add_framing(out, header);
    if (kind == HEADER_TO_PARENT) {
        // Toward a parent, keep-alive is always asked for here, whatever keepalive_server makes
        // the later Connection line say.
        out.append("Proxy-Connection: keep-alive\r\n");
        // Only the proxy's own credentials for the parent: the client's Proxy-Authorization
        // was meant for this proxy.
        add_if_set(out, "Proxy-Authorization", connection.txn.proxy_authorization);
        add_if_set(out, "Cache-Control", header.cache_control);
    }
    if (kind == HEADER_TO_CLIENT)
        add_response_lines(out, header, connection);
    else
        add_request_lines(out, header, connection);
    out.append("\r\n");
}

// Writes only a status line, the kept received lines and the blank line. There are no framing,
// Connection or stamped lines, and a status line is used whatever the header's type.
void header_generate_interim(std::string& out, const HttpHeader& header,
                             ClientConnection& connection) {
    add_start_line(out, header, HEADER_TO_CLIENT);
    add_header_lines(out, header, connection);
    out.append("\r\n");
}

void header_send_filebuf(Filebuf& buffer, const HttpHeader& header, ClientConnection& connection,
                         int kind) {
    // The block is built in a local string and handed to the buffer. Unlike header_send, nothing
    // is written to a socket or logged here.
    std::string block;
    header_generate(block, header, connection, kind);
    buffer.add(block);
}

// Returns 0 without writing when the client side is already finished. Returns -1 with no socket or
// when the write fails. Otherwise returns the generated block's size, not the count write
// reported.
int64_t header_send(const HttpHeader& header, ClientConnection& connection, int side, int kind) {
    if (side == SIDE_CLIENT && (connection.txn.flags & CONN_CLIENT_DONE)) return 0;
    Socket* socket = side == SIDE_CLIENT ? connection.client.get() : connection.server.get();
    if (socket == nullptr) return -1;
    std::string block;
    header_generate(block, header, connection, kind);
    // The dump is built only when both the debug and header log bits are set. The peer shown is
    // the client's address, the request's host, or "server".
    if ((options().loglevel & LOG_DEBUG) && (options().loglevel & LOG_HEADER)) {
        const char* peer = side == SIDE_CLIENT ? connection.ip.c_str()
                           : connection.txn.request && !connection.txn.request->host.empty()
                               ? connection.txn.request->host.c_str()
                               : "server";
        std::string dump = header_dump_masked(block);
        putlog(LOG_DEBUG | LOG_HEADER, header_texts::kSendDump, peer, dump.c_str());
    }
    int64_t sent = socket->write(block);
    // A frozen socket keeps the header queued for the body that follows it.
    if (sent >= 0 && socket->write_length() > 0 && !socket->frozen()) socket->flush();
    return sent < 0 ? -1 : static_cast<int64_t>(block.size());
}

// ---- stamping helpers ----

const std::string& via_token() {
    // Built once per process, on first call. It takes 64 bits from getrandom; when getrandom
    // returns fewer bytes, two random_device draws are joined instead. The result is printed as 16
    // lower-case hex digits, using 17 bytes with the terminator.
    static const std::string token = [] {
        uint64_t number = 0;
        if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number))
            number = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
        std::array<char, 17> text{};
        snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(number));
        return std::string(text.data());
    }();
    return token;
}

bool via_names_this_proxy(std::string_view via) {
    // A Via value already holding this process's token shows the request has passed here before.
    // This is a plain substring search, so the token may sit anywhere in the value.
    return via.find(via_token()) != std::string_view::npos;
}

void via_header_update(ClientConnection& connection) {
    if (!connection.txn.request) return;
    std::string& via = connection.txn.request->via;
    std::string entry = connection.interface + ":" + std::to_string(connection.port) +
                        " (Filtrella " FRELLA_VERSION "; " + via_token() + ")";
    via = via.empty() ? entry : via + ", " + entry;
}

// Uses the same joining for the response's X-Cache: a "MISS from …" or "HIT from …" entry is
// appended after ", " to any earlier value.
void xcache_header_update(ClientConnection& connection, bool miss) {
    if (!connection.txn.response) return;
    std::string& x_cache = connection.txn.response->x_cache;
    std::string entry = std::string(miss ? "MISS" : "HIT") + " from Filtrella " FRELLA_VERSION;
    x_cache = x_cache.empty() ? entry : x_cache + ", " + entry;
}

// Converts to UTC with gmtime_r, then formats with kHttpDate. If the text does not fit the 64-byte
// buffer, strftime returns 0 and the result is empty.
std::string http_date(time_t when) {
    struct tm parts {};
    gmtime_r(&when, &parts);
    std::array<char, 64> text{};
    std::size_t n = strftime(text.data(), text.size(), header_texts::kHttpDate, &parts);
    return std::string(text.data(), n);
}

// stored_time is shifted by gmtoffset before formatting. The result replaces any earlier
// If-Modified-Since on the request.
void conditional_header(HttpHeader& request, int64_t stored_time) {
    request.if_modified_since = http_date(static_cast<time_t>(stored_time - gmtoffset));
}

// Builds a bodyless 401 challenge when www is set, otherwise a 407, with Content-Length 0. With
// negotiate, the Negotiate and NTLM lines come before Basic. The realm is cut to its first 8175
// bytes and quoted, and the Proxy-support line ends the list.
std::unique_ptr<HttpHeader> auth_header(bool www, bool negotiate, std::string_view realm) {
    auto header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->status = www ? 401 : 407;
    header->flags |= HEADER_FLAG_LENGTH;
    header->content_length = 0;
    const std::string name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (negotiate) {
        header->headers.push_back(HeaderLine{1, name, "Negotiate"});
        header->headers.push_back(HeaderLine{1, name, "NTLM"});
    }
    std::string basic = "Basic realm=\"";
    basic.append(realm.substr(0, 8190 - 15)).append("\"");
    header->headers.push_back(HeaderLine{1, name, std::move(basic)});
    header->headers.push_back(
        HeaderLine{1, header_texts::kProxySupport, header_texts::kSessionBased});
    return header;
}

// Stores each value under "prefix[name]", with the name lower-cased and cut to 1023 bytes. Prefix
// "req" and "User-Agent" give "req[user-agent]". A later line with the same name overwrites the
// earlier value.
void header_variables(ClientConnection& connection, std::string_view prefix,
                      const std::vector<HeaderLine>& list) {
    std::string key;
    for (const HeaderLine& line : list) {
        key.assign(prefix).append("[").append(lower_copy(line.name.substr(0, 1023))).append("]");
        connection.txn.variables[key] = line.value;
    }
}

// Splits accept at commas, trims each item, and compares the part before ';' case-insensitively to
// coding, or accepts "*". An item whose parameters hold "q=0" but not "q=0." is skipped. So
// "gzip;q=0, *" still accepts gzip through "*". Empty accept gives false.
bool http_coding_accepted(std::string_view accept, std::string_view coding) {
    coding = header_strings::trim_blanks(coding);
    while (!accept.empty()) {
        size_t comma = accept.find(',');
        std::string_view item = header_strings::trim_blanks(accept.substr(0, comma));
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        size_t semicolon = item.find(';');
        std::string_view name = header_strings::trim_blanks(item.substr(0, semicolon));
        std::string_view params = semicolon == std::string_view::npos ? "" : item.substr(semicolon);
        bool refused = params.find("q=0") != std::string_view::npos &&
                       params.find("q=0.") == std::string_view::npos;
        if ((header_strings::iequals(name, coding) || name == "*") && !refused) return true;
    }
    return false;
}
