// HTTP header model: reading, parsing and regenerating request and response header blocks.
#include "http/header.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

#include <poll.h>

#include "http/connection.h"
#include "http/header_strings.h"
#include "http/header_texts.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "process/threads.h"
#include "runtime/errors.h"
#include "runtime/options.h"
#include "runtime/url.h"

using namespace header_strings;

namespace {

void log_refusal(HeaderError error, bool request, std::string_view text) {
    const char* reason = header_texts::kReasonMalformed;
    if (error == HeaderError::UrlTooLong) reason = header_texts::kReasonUrlTooLong;
    if (error == HeaderError::TooLarge) reason = header_texts::kReasonTooLarge;
    if (error == HeaderError::BadFraming) reason = header_texts::kReasonFraming;
    if (request) {
        putlog(LOG_ERRORS | LOG_SECURITY, "%s", header_texts::kMalformedRequest);
        putlog(LOG_SECURITY, "header refused: %s", reason);
    } else {
        std::string dump = header_dump_line(text.substr(0, HTTP_STATUS_LINE_MAX));
        putlog(LOG_ERRORS | LOG_HEADER, header_texts::kMalformedResponse, dump.c_str());
        putlog(LOG_SECURITY, "header refused: %s", reason);
    }
}

// ---- header lines ----

enum class Known {
    ContentLength,
    TransferEncoding,
    ContentType,
    ContentEncoding,
    AcceptEncoding,
    Location,
    Host,
    WwwAuthenticate,
    Authorization,
    ProxyAuthenticate,
    ProxyAuthorization,
    Referer,
    UserAgent,
    CacheControl,
    Expires,
    IfModifiedSince,
    LastModified,
    Range,
    XCache,
    Via,
    Encapsulated,
    XForwardedFor,
    HopOnly,
    KeepAlive,
    Connection,
    ProxyConnection,
    Other
};

struct KnownName {
    std::string_view name;
    Known id;
};

constexpr std::array<KnownName, 28> kKnownNames{{
    {"Content-Length", Known::ContentLength},
    {"Transfer-Encoding", Known::TransferEncoding},
    {"Content-Type", Known::ContentType},
    {"Content-Encoding", Known::ContentEncoding},
    {"Accept-Encoding", Known::AcceptEncoding},
    {"Location", Known::Location},
    {"Host", Known::Host},
    {"WWW-Authenticate", Known::WwwAuthenticate},
    {"Authorization", Known::Authorization},
    {"Proxy-Authenticate", Known::ProxyAuthenticate},
    {"Proxy-Authorization", Known::ProxyAuthorization},
    {"Referer", Known::Referer},
    {"User-Agent", Known::UserAgent},
    {"Cache-Control", Known::CacheControl},
    {"Expires", Known::Expires},
    {"If-Modified-Since", Known::IfModifiedSince},
    {"Last-Modified", Known::LastModified},
    {"Range", Known::Range},
    {"X-Cache", Known::XCache},
    {"Via", Known::Via},
    {"Encapsulated", Known::Encapsulated},
    {"X-Forwarded-For", Known::XForwardedFor},
    {"TE", Known::HopOnly},
    {"Trailers", Known::HopOnly},
    {"Upgrade", Known::HopOnly},
    {"Keep-Alive", Known::KeepAlive},
    {"Connection", Known::Connection},
    {"Proxy-Connection", Known::ProxyConnection},
}};

Known known_header(std::string_view name) {
    for (const KnownName& entry : kKnownNames)
        if (iequals(entry.name, name)) return entry.id;
    return Known::Other;
}

// Calls each(token) for the comma-separated tokens of a list value, blanks trimmed.
template <typename Each>
void for_each_token(std::string_view value, Each each) {
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view token = trim_blanks(
            value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (!token.empty()) each(token);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// 0 when a token of the list is "close", 1 when one is "keep-alive", -1 when neither is.
int keepalive_value(std::string_view value) {
    int said = -1;
    for_each_token(value, [&](std::string_view token) {
        if (iequals(token, "close")) said = 0;
        if (iequals(token, "keep-alive") && said != 0) said = 1;
    });
    return said;
}

// What the header lines said about the message's length, checked once the block is read.
struct FramingState {
    bool length_seen = false;
    int transfer_encodings = 0;
    int hosts = 0;
};

// Content-Length: one value, or a list of equal values; every line must agree.
HeaderError take_content_length(HttpHeader& header, FramingState& framing, std::string_view value) {
    uint64_t length = 0;
    bool first = true;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view piece = trim_blanks(
            value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        uint64_t parsed = 0;
        // Sizes are signed 64-bit further on; a larger length would read as "until close".
        if (!parse_u64(piece, parsed) || parsed > static_cast<uint64_t>(INT64_MAX))
            return HeaderError::BadFraming;
        if (!first && parsed != length) return HeaderError::BadFraming;
        length = parsed;
        first = false;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (framing.length_seen && header.content_length != length) return HeaderError::BadFraming;
    framing.length_seen = true;
    header.content_length = length;
    header.flags |= HEADER_FLAG_LENGTH;
    return HeaderError::None;
}

// A response's Transfer-Encoding is a list of codings, possibly over several lines, applied in
// order. The proxy can take off chunked only, so chunked must be the one coding: a coding before
// it would reach the client under a Content-Length of the proxy's making, and chunked framing
// that is not last (or twice) ends the body somewhere else for the client than here.
HeaderError take_response_codings(HttpHeader& header, std::string_view value) {
    bool any = false;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view coding = trim_blanks(
            value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (!coding.empty()) {
            if (!iequals(coding, "chunked") || header.chunked) return HeaderError::BadFraming;
            header.chunked = 1;
            any = true;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return any ? HeaderError::None : HeaderError::BadFraming;
}

HeaderError take_transfer_encoding(HttpHeader& header, FramingState& framing,
                                   std::string_view value) {
    ++framing.transfer_encodings;
    if (header.type == HEADER_RESPONSE) return take_response_codings(header, value);
    if (iequals(trim_blanks(value), "chunked")) {
        if (framing.transfer_encodings > 1) return HeaderError::BadFraming;
        header.chunked = 1;
        return HeaderError::None;
    }
    // A request body in a coding the proxy cannot frame would be read one way here and
    // another way by the server.
    return HeaderError::BadFraming;
}

void take_www_authenticate(HttpHeader& header, std::string_view value) {
    constexpr std::size_t kMax = 8191;
    header.flags |= HEADER_FLAG_AUTH;
    if (header.www_authenticate.empty()) {
        header.www_authenticate.assign(value.substr(0, kMax));
        return;
    }
    std::string joined = header.www_authenticate + "\r\nWWW-Authenticate: ";
    joined.append(value);
    if (joined.size() <= kMax) header.www_authenticate = std::move(joined);
}

/// The fields that only keep the value of their line.
constexpr std::pair<Known, std::string HttpHeader::*> kPlainFields[] = {
    {Known::ContentEncoding, &HttpHeader::content_encoding},
    {Known::AcceptEncoding, &HttpHeader::accept_encoding},
    {Known::Location, &HttpHeader::location},
    {Known::ProxyAuthenticate, &HttpHeader::proxy_authenticate},
    {Known::ProxyAuthorization, &HttpHeader::proxy_authorization},
    {Known::Referer, &HttpHeader::referer},
    {Known::UserAgent, &HttpHeader::user_agent},
    {Known::CacheControl, &HttpHeader::cache_control},
    {Known::Expires, &HttpHeader::expires},
    {Known::IfModifiedSince, &HttpHeader::if_modified_since},
    {Known::LastModified, &HttpHeader::last_modified},
    {Known::Range, &HttpHeader::range},
    {Known::Encapsulated, &HttpHeader::encapsulated},
    {Known::XForwardedFor, &HttpHeader::x_forwarded_for},
};

// Applies one line's meaning to the record; sets forward; why the line is refused.
HeaderError interpret_line(HttpHeader& header, FramingState& framing, std::string_view name,
                           std::string_view value, int& forward) {
    forward = 0;
    const Known known = known_header(name);
    for (const auto& [field_known, field] : kPlainFields) {
        if (field_known == known) {
            (header.*field).assign(value);
            return HeaderError::None;
        }
    }
    switch (known) {
        case Known::ContentLength:
            return take_content_length(header, framing, value);
        case Known::TransferEncoding:
            return take_transfer_encoding(header, framing, value);
        case Known::ContentType:
            header.content_type.assign(value);
            header.mime_type.assign(value.substr(0, value.find(';')));
            break;
        case Known::Host:
            ++framing.hosts;
            header.host_header.assign(value);
            break;
        case Known::WwwAuthenticate:
            take_www_authenticate(header, value);
            break;
        case Known::Authorization:
            header.authorization.assign(value);
            header.flags |= HEADER_FLAG_AUTH;
            break;
        case Known::Via:
            // Several Via lines are one list: every hop a request passed is kept, so that a
            // proxy that finds itself in it knows the request came back.
            if (!header.via.empty()) header.via.append(", ");
            header.via.append(value);
            break;
        case Known::XCache:
            if (header.x_cache.empty())
                header.x_cache.assign(value);
            else
                forward = 1;
            break;
        case Known::HopOnly:
            break;
        case Known::KeepAlive:
            header.conn_keepalive = 1;
            break;
        case Known::Connection:
            if (int k = keepalive_value(value); k >= 0) header.conn_keepalive = k;
            break;
        case Known::ProxyConnection:
            if (int k = keepalive_value(value); k >= 0) header.proxy_keepalive = k;
            break;
        case Known::Other:
            forward = 1;
            break;
        default:
            break;  // the plain fields, taken above
    }
    return HeaderError::None;
}

// How a field line came apart.
enum class FieldLine {
    Field,      ///< name and value are set
    Empty,      ///< no colon or no value: the line carries nothing and is not passed on
    Malformed,  ///< refused
};

// Takes one field line (without its line end) apart. Next hops read odd bytes in different ways (a
// name with a VT after it is Transfer-Encoding to some of them), so a name is a token and a value
// holds no control byte but HTAB; a line that starts with white space continues the one before
// (obsolete folding, joined differently by each reader). Any of these is refused, never passed on.
FieldLine split_field_line(std::string_view line, std::string_view& name, std::string_view& value) {
    if (line.empty() || is_blank(line.front()) || has_value_control(line))
        return FieldLine::Malformed;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return FieldLine::Empty;
    name = line.substr(0, colon);
    if (!is_token(name)) return FieldLine::Malformed;
    if (colon + 1 == line.size()) return FieldLine::Empty;
    value = line.substr(colon + 1);
    std::size_t first = skip_blanks(value);
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    return FieldLine::Field;
}

// One header line (without its line end), taken or ignored; why it is refused.
HeaderError parse_line(HttpHeader& header, FramingState& framing, std::string_view line) {
    if (line.size() > HTTP_HEADER_LINE_MAX) return HeaderError::TooLarge;
    std::string_view name, value;
    switch (split_field_line(line, name, value)) {
        case FieldLine::Malformed:
            return HeaderError::Malformed;
        case FieldLine::Empty:
            return HeaderError::None;
        case FieldLine::Field:
            break;
    }
    int forward = 1;
    if (HeaderError rc = interpret_line(header, framing, name, value, forward);
        rc != HeaderError::None)
        return rc;
    header.headers.push_back(HeaderLine{forward, std::string(name), std::string(value)});
    return HeaderError::None;
}

// Whether a field a Connection line names stays known to the proxy when it is not passed on:
// those that frame the message, route it or log in to this proxy, which writes its own.
bool stays_known(Known known) {
    switch (known) {
        case Known::ContentLength:
        case Known::TransferEncoding:
        case Known::ContentType:
        case Known::ContentEncoding:
        case Known::Host:
        case Known::ProxyAuthorization:
        case Known::HopOnly:
        case Known::KeepAlive:
        case Known::Connection:
        case Known::ProxyConnection:
            return true;
        default:
            return false;
    }
}

void forget_field(HttpHeader& header, Known known) {
    for (const auto& [field_known, field] : kPlainFields)
        if (field_known == known) (header.*field).clear();
    if (known == Known::WwwAuthenticate) header.www_authenticate.clear();
    if (known == Known::Authorization) header.authorization.clear();
    if (known == Known::XCache) header.x_cache.clear();
}

// The fields a Connection (or Proxy-Connection) line names are meant for this hop only
// (RFC 9110 7.6.1): they are not passed on, nor written again from the record.
void drop_connection_options(HttpHeader& header) {
    std::vector<std::string_view> options;
    for (const HeaderLine& line : header.headers) {
        Known known = known_header(line.name);
        if (known == Known::Connection || known == Known::ProxyConnection)
            for_each_token(line.value, [&](std::string_view token) { options.push_back(token); });
    }
    if (options.empty()) return;
    for (HeaderLine& line : header.headers) {
        bool named = std::any_of(options.begin(), options.end(), [&](std::string_view option) {
            return iequals(option, line.name);
        });
        Known known = known_header(line.name);
        if (!named || stays_known(known)) continue;
        line.forward = 0;
        forget_field(header, known);
    }
}

// Names a trailer may not carry beyond the ones the proxy interprets: trailers come after the
// message was framed, routed and checked (RFC 9110 6.5.1), and cookies there would pass the
// cookie filter.
constexpr std::array<std::string_view, 18> kTrailerRefused{"Trailer",
                                                           "Cookie",
                                                           "Set-Cookie",
                                                           "Content-Range",
                                                           "Max-Forwards",
                                                           "Expect",
                                                           "Pragma",
                                                           "If-Match",
                                                           "If-None-Match",
                                                           "If-Range",
                                                           "If-Unmodified-Since",
                                                           "Age",
                                                           "Date",
                                                           "Vary",
                                                           "Retry-After",
                                                           "Content-Location",
                                                           "Authentication-Info",
                                                           "Proxy-Authentication-Info"};

bool trailer_passes(std::string_view name) {
    if (known_header(name) != Known::Other) return false;
    return std::none_of(kTrailerRefused.begin(), kTrailerRefused.end(),
                        [&](std::string_view refused) { return iequals(refused, name); });
}

// ---- request line ----

struct RequestLine {
    std::string_view method, target, version;
};

HeaderError split_request_line(std::string_view text, RequestLine& out) {
    std::string_view line = text.substr(0, text.find('\n'));
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > HTTP_REQUEST_LINE_MAX) return HeaderError::UrlTooLong;
    std::array<std::string_view, 3> pieces{};
    std::size_t count = 0, pos = 0;
    while (count < pieces.size()) {
        pos = skip_blanks(line, pos);
        if (pos == std::string_view::npos) break;
        std::size_t end = find_blank(line, pos);
        pieces[count++] = line.substr(pos, end == std::string_view::npos ? line.npos : end - pos);
        pos = end;
    }
    out = RequestLine{pieces[0], pieces[1], pieces[2]};
    if (out.method.empty() || out.target.empty()) return HeaderError::Malformed;
    if (out.method.size() > HTTP_METHOD_MAX) return HeaderError::Malformed;
    if (out.target.size() > HTTP_URL_MAX) return HeaderError::UrlTooLong;
    // Raw CR, LF, NUL or other control bytes in the line would reach the next hop.
    if (has_control(out.method) || has_control(out.target) || has_control(out.version))
        return HeaderError::Malformed;
    return HeaderError::None;
}

// Takes "user:password@" off the front of the authority.
HeaderError take_userinfo(HttpHeader& header, std::string_view& rest) {
    std::size_t at = rest.find('@');
    if (at == std::string_view::npos) return HeaderError::None;
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return HeaderError::None;
    std::string_view user = userinfo.substr(0, colon), password = userinfo.substr(colon + 1);
    if (user.size() > HTTP_URL_USER_MAX || password.size() > HTTP_URL_USER_MAX)
        return HeaderError::None;
    header.user = url_decode_text(user);
    header.password = url_decode_text(password);
    if (has_control(header.user) || has_control(header.password)) return HeaderError::Malformed;
    header.flags |= HEADER_FLAG_AUTH;
    return HeaderError::None;
}

HeaderError take_host_port(HttpHeader& header, std::string_view rest) {
    // A bracketed IPv6 literal holds colons of its own.
    std::size_t search_from = 0;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return HeaderError::Malformed;
        search_from = close;
    }
    std::size_t colon = rest.find(':', search_from);
    if (colon != std::string_view::npos) {
        std::string_view digits = rest.substr(colon + 1);
        uint64_t port = 0;
        if (!digits.empty() && (!parse_u64(digits, port) || port > 65535))
            return HeaderError::Malformed;
        header.port = static_cast<unsigned>(port);
        rest = rest.substr(0, colon);
    } else {
        header.flags |= HEADER_FLAG_NO_PORT;
        header.port = header.type == HEADER_CONNECT ? 443 : protocol_default_port(header.protocol);
    }
    // Normalised once here, so that every filter compares one form of the host.
    header.host = host_normalise(url_decode_text(rest));
    // A decoded host goes into the Host line and the URL: it may hold no blank or control byte.
    if (header.host.empty()) return HeaderError::Malformed;
    for (char c : header.host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return HeaderError::Malformed;
    return HeaderError::None;
}

std::string path_from(std::string_view text) {
    std::string_view path = text.substr(0, text.find('#'));
    return path.empty() ? std::string("/") : std::string(path);
}

HeaderError parse_target(HttpHeader& header, std::string_view target) {
    if (header.type == HEADER_ORIGIN) {
        header.protocol = "http";
        header.path = path_from(target);
        header.port = 80;
        return HeaderError::None;
    }
    std::string_view rest = target;
    if (header.type == HEADER_ABSOLUTE) {
        std::size_t colon = target.find(':');
        if (colon == std::string_view::npos || target.size() - colon - 1 < 2)
            return HeaderError::Malformed;
        header.protocol = lower_copy(target.substr(0, colon));
        rest = target.substr(colon + 3 <= target.size() ? colon + 3 : target.size());
    } else {
        header.protocol = "connect";
    }
    std::size_t slash = rest.find('/');
    header.path =
        slash == std::string_view::npos ? std::string("/") : path_from(rest.substr(slash));
    rest = rest.substr(0, slash);
    if (HeaderError rc = take_userinfo(header, rest); rc != HeaderError::None) return rc;
    if (HeaderError rc = take_host_port(header, rest); rc != HeaderError::None) return rc;
    return header_complete(header) ? HeaderError::None : HeaderError::UrlTooLong;
}

// Whether a request line's version names HTTP/1. A line without one (HTTP/0.9 style) and a
// version that is not "HTTP/..." at all are taken as before; "HTTP/2.0" or "HTTP/9.9" is a
// protocol this parser does not speak, and reading it as HTTP/1 would guess its framing.
bool http1_version(std::string_view version) {
    constexpr std::string_view kPrefix = "HTTP/";
    if (!istarts_with(version, kPrefix)) return true;
    std::string_view major = version.substr(kPrefix.size());
    return major.substr(0, major.find('.')) == "1";
}

HeaderError request_from_text(HttpHeader& header, std::string_view text) {
    if (text.empty()) return HeaderError::Malformed;
    RequestLine line;
    if (HeaderError rc = split_request_line(text, line); rc != HeaderError::None) return rc;
    if (!http1_version(line.version)) return HeaderError::Version;
    header.type = iequals(line.method, "CONNECT") ? HEADER_CONNECT
                  : line.target.front() == '/'    ? HEADER_ORIGIN
                                                  : HEADER_ABSOLUTE;
    header.version = istarts_with(line.version, "HTTP/1.1") ? 2 : 1;
    if (HeaderError rc = parse_target(header, line.target); rc != HeaderError::None) return rc;
    header.method.assign(line.method);
    if (HeaderError rc = http_header_list_parse(header, text); rc != HeaderError::None) return rc;
    if (header.flags & HEADER_FLAG_LENGTH) header.flags |= HEADER_FLAG_HAS_BODY;
    header.raw.assign(text.substr(0, header_length(text, text.size())));
    return HeaderError::None;
}

// ---- status line ----

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/1.x", blanks, a status of exactly three digits from 100 to 599, then a blank or the
// end of the line. Anything else did not come from an HTTP/1 server (an HTTP/0.9 body, an
// echo of the request, another protocol) and is not relayed as if it had.
bool parse_status_line(std::string_view line, HttpHeader& header) {
    constexpr std::string_view kVersion = "HTTP/1.";
    if (!line.starts_with(kVersion) || line.size() < kVersion.size() + 1 ||
        !is_digit(line[kVersion.size()]))
        return false;
    std::string_view rest = line.substr(kVersion.size() + 1);
    std::size_t code = skip_blanks(rest);
    if (code == 0 || code == std::string_view::npos || rest.size() - code < 3) return false;
    std::string_view digits = rest.substr(code, 3);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return false;
    if (rest.size() > code + 3 && rest[code + 3] != ' ' && rest[code + 3] != '\t') return false;
    const int status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    if (status < 100 || status > 599) return false;
    // A later minor version is read as the latest this proxy speaks.
    header.version = line[kVersion.size()] == '0' ? 1 : 2;
    header.status = status;
    return true;
}

HeaderError response_from_text(HttpHeader& header, std::string_view text) {
    std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos || eol + 1 > HTTP_STATUS_LINE_MAX)
        return HeaderError::Malformed;
    std::string_view line = text.substr(0, eol);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    header.type = HEADER_RESPONSE;
    if (!parse_status_line(line, header)) return HeaderError::Malformed;
    if (HeaderError rc = http_header_list_parse(header, text); rc != HeaderError::None) return rc;
    header.raw.assign(text.substr(0, header_length(text, text.size())));
    if (header.status == 401 || header.status == 407) header.flags |= HEADER_FLAG_AUTH;
    return HeaderError::None;
}

}  // namespace

std::unique_ptr<HttpHeader> header_new() {
    return std::make_unique<HttpHeader>();
}

std::unique_ptr<HttpHeader> http_header_dup(const HttpHeader& header) {
    return std::make_unique<HttpHeader>(header);
}

int header_error_status(HeaderError error, int side) {
    if (error == HeaderError::None || error == HeaderError::Closed) return 0;
    if (side == SIDE_SERVER) return error == HeaderError::Timeout ? 504 : 502;
    switch (error) {
        case HeaderError::UrlTooLong:
            return 414;
        case HeaderError::TooLarge:
            return 431;
        case HeaderError::Timeout:
            return 408;
        case HeaderError::Version:
            return 505;
        default:
            return 400;
    }
}

// ---- reading ----

namespace {

// An answer that does not begin like an HTTP/1 status line is refused as soon as that shows,
// rather than waiting for the end of a header block that may never come.
bool could_be_status_line(std::string_view start) {
    constexpr std::string_view kVersion = "HTTP/1.";
    std::size_t n = std::min(start.size(), kVersion.size());
    return start.substr(0, n) == kVersion.substr(0, n);
}

}  // namespace

HeaderError HeaderReader::limit_error() const {
    if (first_line_ && side_ == SIDE_CLIENT) return HeaderError::UrlTooLong;
    return HeaderError::TooLarge;
}

void HeaderReader::refuse(HeaderError error) {
    state_ = State::Refused;
    error_ = error;
}

std::size_t HeaderReader::feed(std::string_view data) {
    std::size_t used = 0;
    while (state_ == State::More && used < data.size()) {
        if (block_.empty()) {
            // Blank lines before the start line are skipped, as HTTP allows.
            while (used < data.size() && (data[used] == '\r' || data[used] == '\n')) ++used;
            if (used == data.size()) break;
            // A block usually comes whole in one read: room for it at once, not line by line.
            std::string_view rest = data.substr(used);
            std::size_t end = rest.find("\n\r\n");
            end = end == std::string_view::npos ? rest.find("\n\n") : end;
            block_.reserve(std::min<std::size_t>(
                end == std::string_view::npos ? rest.size() : end + 3, HTTP_HEADER_BLOCK_MAX));
        }
        std::string_view rest = data.substr(used);
        std::size_t newline = rest.find('\n');
        std::size_t take = newline == std::string_view::npos ? rest.size() : newline + 1;
        std::size_t line_length = block_.size() - line_start_ + take;
        std::size_t line_max =
            (first_line_ && side_ == SIDE_CLIENT) ? HTTP_REQUEST_LINE_MAX : HTTP_HEADER_LINE_MAX;
        // The bound counts the line's text; its CR LF comes on top.
        if (line_length > line_max + 2) {
            refuse(limit_error());
            break;
        }
        if (block_.size() + take > HTTP_HEADER_BLOCK_MAX) {
            refuse(HeaderError::TooLarge);
            break;
        }
        block_.append(rest.substr(0, take));
        used += take;
        if (first_line_ && side_ == SIDE_SERVER && !could_be_status_line(block_)) {
            refuse(HeaderError::Malformed);
            break;
        }
        if (newline == std::string_view::npos) break;
        std::string_view line(block_.data() + line_start_, block_.size() - line_start_ - 1);
        if (!first_line_ && line.find_first_not_of('\r') == std::string_view::npos) {
            state_ = State::Complete;
            break;
        }
        first_line_ = false;
        line_start_ = block_.size();
    }
    return used;
}

bool detect_end_of_headers(std::string_view text, std::size_t pos) {
    if (pos < 3 || pos >= text.size()) return false;
    for (std::size_t i = pos - 3; i <= pos; ++i)
        if (text[i] != '\r' && text[i] != '\n' && text[i] != '\0') return false;
    return true;
}

std::size_t header_length(std::string_view text, std::size_t max) {
    std::size_t limit = std::min(max, text.size());
    bool after_newline = false;
    for (std::size_t i = 0; i < limit; ++i) {
        char c = text[i];
        if (c == '\n') {
            if (after_newline) return i + 1;
            after_newline = true;
        } else if (c != '\r') {
            after_newline = false;
        }
    }
    return limit;
}

unsigned header_type(std::string_view text) {
    return istarts_with(text, "HTTP/") ? HEADER_RESPONSE : HEADER_ORIGIN;
}

// ---- parsing ----

HeaderError http_header_list_parse(HttpHeader& header, std::string_view text) {
    std::size_t pos = text.find('\n');
    if (pos == std::string_view::npos) return HeaderError::None;
    ++pos;
    // One line a field at most: the list is allocated once.
    header.headers.reserve(header.headers.size() + static_cast<std::size_t>(std::count(
                                                       text.begin() + pos, text.end(), '\n')));
    FramingState framing;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) break;
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        // A line ends with LF or CR LF; any other CR is a byte of the line (and refused there).
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (HeaderError rc = parse_line(header, framing, line); rc != HeaderError::None) return rc;
    }
    if (framing.length_seen && framing.transfer_encodings > 0) return HeaderError::BadFraming;
    if (header.type != HEADER_RESPONSE && framing.hosts > 1) return HeaderError::Malformed;
    drop_connection_options(header);
    return HeaderError::None;
}

HeaderError http_trailer_line(std::string_view line, std::string& out) {
    if (line.size() > HTTP_HEADER_LINE_MAX) return HeaderError::TooLarge;
    std::string_view name, value;
    FieldLine split = split_field_line(line, name, value);
    if (split == FieldLine::Malformed) return HeaderError::Malformed;
    // Trailers hold fields only; a line without a colon is no field.
    if (split == FieldLine::Empty && line.find(':') == std::string_view::npos)
        return HeaderError::Malformed;
    if (split == FieldLine::Empty || !trailer_passes(name)) return HeaderError::None;
    out.append(name).append(": ").append(value).append("\r\n");
    return HeaderError::None;
}

std::unique_ptr<HttpHeader> http_header_parse_request(std::string_view text, HeaderError* error) {
    auto header = header_new();
    HeaderError rc = request_from_text(*header, text);
    if (error) *error = rc;
    if (rc == HeaderError::None) return header;
    log_refusal(rc, true, text);
    return nullptr;
}

std::unique_ptr<HttpHeader> http_header_parse_response(std::string_view text, HeaderError* error) {
    auto header = header_new();
    HeaderError rc = response_from_text(*header, text);
    if (error) *error = rc;
    if (rc == HeaderError::None) return header;
    log_refusal(rc, false, text);
    return nullptr;
}

bool header_complete(HttpHeader& header) {
    std::string url;
    url.reserve(header.protocol.size() + header.host.size() + header.path.size() + 9);
    url.append(header.protocol).append("://").append(header.host).append(":");
    url.append(std::to_string(header.port)).append(header.path);
    if (url.size() > HTTP_URL_MAX) return false;
    header.url = std::move(url);
    return true;
}

// ---- logging ----

namespace {

// The start line with the user and password of its URL ("scheme://user:password@host")
// replaced by "***".
std::size_t append_start_line_masked(std::string& out, std::string_view block) {
    std::size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol == std::string_view::npos ? block.size() : eol + 1);
    std::size_t scheme = line.find("://");
    if (scheme != std::string_view::npos) {
        std::size_t authority = scheme + 3;
        std::size_t end = line.find_first_of("/?# \t\r\n", authority);
        std::size_t at = line.substr(0, end).rfind('@');
        if (at != std::string_view::npos && at >= authority) {
            out.append(line.substr(0, authority)).append(header_texts::kMasked);
            out.append(line.substr(at));
            return line.size();
        }
    }
    out.append(line);
    return line.size();
}

}  // namespace

bool header_is_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kSecret{"Authorization", "Proxy-Authorization",
                                                             "Cookie", "Set-Cookie"};
    name = trim_blanks(name);
    return std::any_of(kSecret.begin(), kSecret.end(),
                       [&](std::string_view secret) { return iequals(name, secret); });
}

std::string* header_field_slot(HttpHeader& header, std::string_view name) {
    // Content-Type, Content-Encoding, Host and the framing and connection fields stay: the body's
    // meaning, the route and the framing hang on them.
    static constexpr std::pair<std::string_view, std::string HttpHeader::*> kSlots[] = {
        {"Referer", &HttpHeader::referer},
        {"User-Agent", &HttpHeader::user_agent},
        {"Authorization", &HttpHeader::authorization},
        {"X-Forwarded-For", &HttpHeader::x_forwarded_for},
        {"Via", &HttpHeader::via},
        {"If-Modified-Since", &HttpHeader::if_modified_since},
        {"Range", &HttpHeader::range},
        {"Accept-Encoding", &HttpHeader::accept_encoding},
        {"Encapsulated", &HttpHeader::encapsulated},
        {"Cache-Control", &HttpHeader::cache_control},
        {"Expires", &HttpHeader::expires},
        {"Last-Modified", &HttpHeader::last_modified},
        {"Location", &HttpHeader::location},
        {"WWW-Authenticate", &HttpHeader::www_authenticate},
        {"Proxy-Authenticate", &HttpHeader::proxy_authenticate},
        {"X-Cache", &HttpHeader::x_cache},
        {"Age", &HttpHeader::age},
        {"Warning", &HttpHeader::warning},
    };
    name = trim_blanks(name);
    for (const auto& [slot_name, slot] : kSlots)
        if (iequals(name, slot_name)) return &(header.*slot);
    return nullptr;
}

std::string header_dump_masked(std::string_view block) {
    std::string out;
    out.reserve(block.size());
    std::size_t pos = append_start_line_masked(out, block);
    while (pos < block.size()) {
        std::size_t eol = block.find('\n', pos);
        std::size_t end = eol == std::string_view::npos ? block.size() : eol + 1;
        std::string_view line = block.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        bool secret = colon != std::string_view::npos && header_is_secret(line.substr(0, colon));
        if (secret) {
            out.append(line.substr(0, colon)).append(": ").append(header_texts::kMasked);
            std::size_t ending = line.find_first_of("\r\n");
            if (ending != std::string_view::npos) out.append(line.substr(ending));
        } else {
            out.append(line);
        }
        pos = end;
    }
    return out;
}

std::string header_dump_line(std::string_view block) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string masked = header_dump_masked(block);
    std::string out;
    out.reserve(masked.size() + 16);
    for (char c : masked) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out.append("\\\\");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out.append("\\x").push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

// ---- reading from a socket ----

namespace {

// A peer reading ahead while the source is awaited stops here, so the kernel pushes back.
constexpr uint64_t kPeerReadAheadMax = HTTP_HEADER_BLOCK_MAX + 65536;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const char* side_name(const ClientConnection& connection, int side) {
    if (side == SIDE_CLIENT) return connection.ip.c_str();
    return connection.txn.request && !connection.txn.request->host.empty()
               ? connection.txn.request->host.c_str()
               : "server";
}

// Something arrived on the other side while waiting. Reading the server's answer, the client's
// next requests are read ahead; reading the client, a pooled server connection that speaks
// unasked (or closes) is dropped. Returns false when the wait must end.
bool serve_peer(ClientConnection& connection, int side, Socket& peer) {
    if (side == SIDE_CLIENT) {
        connection.server.reset();
        return true;
    }
    int64_t n = peer.read(nullptr, -1);
    if (n > 0) return true;
    int error = errno;
    if (n < 0 && error != 0)
        putlog(LOG_ERRORS | LOG_HEADER, header_texts::kPeerError, "header_get", __LINE__,
               side_name(connection, side), wsa_strerror(error));
    connection.keepalive_client = false;
    connection.keepalive_server = false;
    peer.set_failed();
    return false;
}

/// Bytes read at a time while looking for the end of a header block: most blocks and small
/// bodies whole.
constexpr std::size_t kHeaderReadSize = 16384;

// Waits until the source has input or the deadline passes; 1 ready, 0 timed out, -1 gone.
int wait_for_source(ClientConnection& connection, int side, int64_t deadline) {
    for (;;) {
        Socket* source = side == SIDE_CLIENT ? connection.client.get() : connection.server.get();
        Socket* peer = side == SIDE_CLIENT ? connection.server.get() : connection.client.get();
        if (source->read_length() > 0) return 1;
        bool watch_peer = peer && !peer->failed() && peer->read_length() < kPeerReadAheadMax;
        pollfd fds[2] = {{source->fd(), POLLIN | POLLRDHUP, 0}, {-1, 0, 0}};
        if (watch_peer) fds[1] = {peer->fd(), POLLIN | POLLRDHUP, 0};
        int wait = -1;
        if (deadline > 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return 0;
            wait = static_cast<int>(std::min<int64_t>(left, 1000 * 3600));
        }
        int rc = thread_poll(fds, watch_peer ? 2 : 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) continue;
        if (fds[0].revents != 0) return 1;
        if (fds[1].revents != 0 && !serve_peer(connection, side, *peer)) return -1;
    }
}

void log_timeout(const ClientConnection& connection, int side, int64_t started, int timeout) {
    long elapsed = static_cast<long>((now_ms() - started) / 1000);
    putlog(LOG_NETWORK, header_texts::kTimedOut, "header_get", __LINE__,
           side_name(connection, side), elapsed, timeout);
}

}  // namespace

HeaderError header_get(ClientConnection& connection, int side, int timeout, std::string& out) {
    Socket* source = side == SIDE_CLIENT ? connection.client.get() : connection.server.get();
    if (source == nullptr || source->failed()) return HeaderError::Closed;
    const int64_t started = now_ms();
    // One deadline for the whole block: a client cannot hold a worker by trickling lines.
    const int64_t deadline = timeout > 0 ? started + int64_t{timeout} * 1000 : 0;
    HeaderReader reader(side);
    // The read area is the thread's own and reused: this runs twice for every request. What
    // follows the block comes along and goes back to the socket's buffer, so a read the size of
    // the kernel's buffer (the network block size) would pull the first hundred kilobytes of a
    // large body through user space, where splice(2) would have left them in the kernel.
    thread_local std::vector<char> chunk;
    chunk.resize(kHeaderReadSize);
    // A client's request has usually arrived by the time it is read (the caller waited for
    // it): try the read before polling.
    bool read_first = side == SIDE_CLIENT;
    for (;;) {
        if (source->read_length() == 0 && !read_first) {
            int ready = wait_for_source(connection, side, deadline);
            if (ready == 0) {
                log_timeout(connection, side, started, timeout);
                return reader.block().empty() ? HeaderError::Closed : HeaderError::Timeout;
            }
            if (ready < 0) return HeaderError::Closed;
        }
        int64_t n;
        if (source->read_length() > 0) {
            // Bytes pushed back or read ahead earlier: no more than those, so the socket does
            // not top its buffer up with a block's worth of body.
            n = source->read(chunk.data(), std::min<int64_t>(source->read_length(), chunk.size()));
        } else {
            read_first = false;
            // Straight from the kernel, at most a chunk: a buffered read would take a whole
            // network block.
            n = source->read_now(chunk.data(), static_cast<int64_t>(chunk.size()));
            if (n == SOCKET_WOULD_BLOCK) continue;
        }
        if (n <= 0) {
            source->set_failed();
            if (side == SIDE_CLIENT) connection.keepalive_client = false;
            return HeaderError::Closed;
        }
        std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        std::size_t used = reader.feed(got);
        if (used < got.size()) source->push_front(got.substr(used));
        if (reader.state() == HeaderReader::State::Complete) {
            out = reader.take_block();
            return HeaderError::None;
        }
        if (reader.state() == HeaderReader::State::Refused) {
            if (side == SIDE_SERVER) log_refusal(reader.error(), false, reader.block());
            out = reader.take_block();
            return reader.error();
        }
    }
}
