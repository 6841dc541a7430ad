// HTTP header model: reading, parsing and regenerating request and response header blocks.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ClientConnection;
class Filebuf;

/// Bounds on header input. Past a bound the message is refused, never cut.
inline constexpr std::size_t HTTP_HEADER_BLOCK_MAX = 81920;  ///< whole block, start line included
inline constexpr std::size_t HTTP_HEADER_LINE_MAX = 16384;   ///< one header line
inline constexpr std::size_t HTTP_URL_MAX = 8192;            ///< request target and rebuilt URL
inline constexpr std::size_t HTTP_METHOD_MAX = 23;
/// A request line holds a method, a target, a version and the blanks between them.
inline constexpr std::size_t HTTP_REQUEST_LINE_MAX = HTTP_URL_MAX + HTTP_METHOD_MAX + 32;
inline constexpr std::size_t HTTP_STATUS_LINE_MAX = 255;
inline constexpr std::size_t HTTP_URL_USER_MAX = 128;

/// Why a header was refused (None: it was not). The caller picks the answer with
/// `header_error_status`.
enum class HeaderError {
    None,
    Malformed,   ///< start line or a header line cannot be taken apart
    UrlTooLong,  ///< request line, target or URL past its bound
    TooLarge,    ///< header block or one header line past its bound
    BadFraming,  ///< Content-Length/Transfer-Encoding that cannot be trusted
    Timeout,     ///< the whole block did not arrive within its deadline
    Closed,      ///< the peer went away (or failed) before a complete block
    Version,     ///< a request line of an HTTP major version other than 1
};

/// Sides of a connection.
enum : int { SIDE_CLIENT = 0, SIDE_SERVER = 1 };
/// Destinations of a regenerated header block.
enum : int { HEADER_TO_SERVER = 0, HEADER_TO_PARENT = 1, HEADER_TO_CLIENT = 2 };

/// `HttpHeader::type` values.
enum : unsigned {
    HEADER_CONNECT = 0,
    HEADER_RESPONSE = 1,
    HEADER_ABSOLUTE = 2,  ///< request with an absolute URL (proxy form)
    HEADER_ORIGIN = 3,    ///< request with a path only (origin form)
};

/// `HttpHeader::flags` bits.
enum : uint32_t {
    HEADER_FLAG_FILTERED = 0x1,      ///< filtered_headers replaces headers on regeneration
    HEADER_FLAG_LENGTH = 0x2,        ///< content_length is known
    HEADER_FLAG_NO_PORT = 0x4,       ///< the request URL named no port
    HEADER_FLAG_AUTH = 0x8,          ///< authentication is involved
    HEADER_FLAG_HAS_BODY = 0x100000  ///< a request that arrived with a Content-Length
};

/// One header line.
struct HeaderLine {
    /// 1: copied as it stands on regeneration; 0: interpreted by the proxy and regenerated from
    /// the record's fields, or dropped.
    int forward = 1;
    std::string name;   ///< as received
    std::string value;  ///< leading blanks removed
};

/// A parsed request or response header. Empty texts mean "none".
struct HttpHeader {
    std::string raw;  ///< the block as received, up to and including the empty line
    std::string url;  ///< "%s://%s:%d%s" of protocol, host, port and path
    unsigned type = 0;
    int version = 0;  ///< 1 HTTP/1.0 or other, 2 HTTP/1.1 (or a later HTTP/1 minor version)
    unsigned port = 0;
    int status = -1;
    uint64_t content_length = 0;  ///< valid with HEADER_FLAG_LENGTH
    int chunked = 0;
    int conn_keepalive = -1;     ///< Connection/Keep-Alive: 1 keep-alive, 0 close, -1 not said
    int proxy_keepalive = -1;    ///< Proxy-Connection: the same
    std::string user, password;  ///< from the request URL, decoded
    std::string method, protocol, host, path;
    std::string referer, user_agent, location, content_type, content_encoding, accept_encoding;
    std::string www_authenticate, authorization, range, proxy_authenticate, proxy_authorization;
    std::string host_header, mime_type, cache_control, expires, if_modified_since, last_modified;
    std::string warning, age;  ///< set by the cache for the client
    std::string x_cache, x_forwarded_for, via, encapsulated;
    std::vector<HeaderLine> headers;           ///< every header line in received order
    std::vector<HeaderLine> filtered_headers;  ///< lines left by the header filter
    uint32_t flags = 0;
};

/// A record with every text empty, status and keep-alive values -1.
std::unique_ptr<HttpHeader> header_new();
/// A deep copy.
std::unique_ptr<HttpHeader> http_header_dup(const HttpHeader& header);

/// The HTTP status a refusal answers with: towards a client (side 0) 400, 414, 431 or 408;
/// for a server's response (side 1) 502 (504 for a time-out); 0 for None and Closed.
int header_error_status(HeaderError error, int side);

/// Collects one header block from a byte stream that arrives in pieces, enforcing the bounds.
/// Blank lines before the start line are skipped. Lines may end in CRLF or a bare LF.
class HeaderReader {
public:
    explicit HeaderReader(int side) : side_(side) {}
    /// Takes bytes up to the end of the block; returns how many of `data` were used. Bytes after
    /// the block are not used and belong to the body or the next message.
    std::size_t feed(std::string_view data);
    /// Where reading the block stands.
    enum class State { More, Complete, Refused };
    State state() const { return state_; }
    /// Why the block was refused (None unless the state is Refused).
    HeaderError error() const { return error_; }
    /// The collected text: the whole block once complete.
    const std::string& block() const { return block_; }
    std::string take_block() { return std::move(block_); }

private:
    int side_;
    State state_ = State::More;
    HeaderError error_ = HeaderError::None;
    std::string block_;
    std::size_t line_start_ = 0;
    bool first_line_ = true;

    HeaderError limit_error() const;
    void refuse(HeaderError error);
};

/// Reads one header block from the connection's client (side 0) or server (side 1) socket, for at
/// most `timeout` seconds in all (0 or less: no limit). HeaderError::None with the block in
/// `out`, or why there is none. Bytes after the block stay in the socket for the body.
HeaderError header_get(ClientConnection& connection, int side, int timeout, std::string& out);

/// True when pos >= 3 and text[pos-3..pos] are each CR, LF or NUL.
bool detect_end_of_headers(std::string_view text, std::size_t pos);
/// Length of the header block at the start of text: up to and including the second newline of a
/// run of newlines with only carriage returns between them; or max, or the whole text.
std::size_t header_length(std::string_view text, std::size_t max);
/// HEADER_RESPONSE when text starts with "HTTP/" (any case), else HEADER_ORIGIN.
unsigned header_type(std::string_view text);

/// Parses a request header block; none on refusal, with the reason in *error when given.
std::unique_ptr<HttpHeader> http_header_parse_request(std::string_view text,
                                                      HeaderError* error = nullptr);
/// Parses a response header block; none on refusal, with the reason in *error when given.
std::unique_ptr<HttpHeader> http_header_parse_response(std::string_view text,
                                                       HeaderError* error = nullptr);
/// Parses the header lines after the start line of text into header; why they were refused.
HeaderError http_header_list_parse(HttpHeader& header, std::string_view text);
/// Checks one trailer line (without its line end). A field that is passed on is appended to
/// out as "Name: value\r\n"; one that would frame, route, check or log in, or one without a
/// value, is dropped; either is None. A line that is no valid field is refused.
HeaderError http_trailer_line(std::string_view line, std::string& out);
/// Sets url from protocol, host, port and path: false, url unchanged, when the URL would pass
/// its bound.
bool header_complete(HttpHeader& header);

/// Appends the header block regenerated for `kind` (HEADER_TO_SERVER, HEADER_TO_PARENT or
/// HEADER_TO_CLIENT). Towards the client it clears keepalive_client for a response that has no
/// length and is not chunked.
void header_generate(std::string& out, const HttpHeader& header, ClientConnection& connection,
                     int kind);
/// Appends an interim (1xx) answer regenerated for the client: its status line and its ordinary
/// lines, without the proxy's own connection and framing lines.
void header_generate_interim(std::string& out, const HttpHeader& header,
                             ClientConnection& connection);
/// header_generate into a Filebuf.
void header_send_filebuf(Filebuf& buffer, const HttpHeader& header, ClientConnection& connection,
                         int kind);
/// Regenerates the block and writes it to one side (flushing what the kernel did not take);
/// nothing towards a finished client. The block's length when written, 0 when nothing was to be
/// sent, -1 when the side has no socket or the write failed.
int64_t header_send(const HttpHeader& header, ClientConnection& connection, int side, int kind);

/// The block with the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie, and
/// the user and password in the start line's URL, replaced by "***", for logging.
std::string header_dump_masked(std::string_view block);
/// Whether a field carries credentials (Authorization, Proxy-Authorization, Cookie, Set-Cookie):
/// its value is shown and logged as "***".
bool header_is_secret(std::string_view name);
/// The record's own slot for a field the header writer regenerates from the record and that a
/// filter may take out or set without breaking the message's framing, routing or coding
/// (Referer, User-Agent, Authorization, Via, X-Forwarded-For, Cache-Control, Location, ...);
/// none for any other name. Removing such a line from the list alone would leave it in the block
/// sent.
std::string* header_field_slot(HttpHeader& header, std::string_view name);
/// header_dump_masked on one line: backslashes, CR, LF, tabs and other control bytes written as
/// escapes, so bytes from a peer cannot start a line of their own in the event log.
std::string header_dump_line(std::string_view block);

/// Adds this proxy to the request's Via: its local address and port, and in the comment the
/// version and this process's token.
void via_header_update(ClientConnection& connection);
/// The token this process puts in the Via it adds: random, made once per process, so that a
/// request that comes back to the proxy is told from one that passed another filtrella with the
/// same address and port (a copy on another host, or one before a restart).
const std::string& via_token();
/// Whether a Via value holds this process's token: the request passed this proxy already.
bool via_names_this_proxy(std::string_view via);
/// Adds this proxy's cache result ("MISS" when miss, else "HIT") to the response's X-Cache.
void xcache_header_update(ClientConnection& connection, bool miss);
/// Sets If-Modified-Since from a cached object's stored time (seconds shifted by gmtoffset).
void conditional_header(HttpHeader& request, int64_t stored_time);
/// Whether the client named the coding in its Accept-Encoding (and did not refuse it with q=0).
bool http_coding_accepted(std::string_view accept, std::string_view coding);
/// The reason phrase of an HTTP status ("Unknown" for statuses without one).
const char* http_reason_phrase(int status);
/// Formats a time in GMT as an HTTP date.
std::string http_date(time_t when);
/// A 401 (www) or 407 challenge with Negotiate and NTLM (when negotiate) and Basic realm.
std::unique_ptr<HttpHeader> auth_header(bool www, bool negotiate, std::string_view realm);
/// Sets prefix + "[" + lower-case name + "]" to each line's value in connection.txn.variables.
void header_variables(ClientConnection& connection, std::string_view prefix,
                      const std::vector<HeaderLine>& list);

/// Decides what happens to one Cookie or Set-Cookie line on regeneration: 1 accepted with the
/// rebuilt value in `value`, 0 accepted unchanged, -1 refused. `self` is the object the filter
/// acts for (the cookie filter's section).
using HeaderCookieFilterRun = int (*)(void* self, ClientConnection& connection,
                                      const HeaderLine& line, bool outgoing, std::string& value);
/// The cookie decision the header writer asks, with the object it acts for.
struct HeaderCookieFilter {
    HeaderCookieFilterRun run = nullptr;
    void* self = nullptr;
};
/// Installed by the composition root; without one (run empty) every cookie line is passed
/// unchanged.
void header_set_cookie_filter(const HeaderCookieFilter& filter);
