// HTTP header model: reading bounds, request and response parsing, refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "http/header.h"

namespace {

std::unique_ptr<HttpHeader> request(const std::string& text, HeaderError* error = nullptr) {
    return http_header_parse_request(text, error);
}

HeaderError request_error(const std::string& text) {
    HeaderError error = HeaderError::None;
    auto header = http_header_parse_request(text, &error);
    EXPECT_EQ(header == nullptr, error != HeaderError::None);
    return error;
}

HeaderError response_error(const std::string& text) {
    HeaderError error = HeaderError::None;
    auto header = http_header_parse_response(text, &error);
    EXPECT_EQ(header == nullptr, error != HeaderError::None);
    return error;
}

TEST(HeaderRequest, AbsoluteFormTakesUrlApart) {
    auto h = request("GET http://Example.ORG:8080/a%20b#frag HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, HEADER_ABSOLUTE);
    EXPECT_EQ(h->protocol, "http");
    EXPECT_EQ(h->host, "example.org");
    EXPECT_EQ(h->port, 8080u);
    EXPECT_EQ(h->path, "/a%20b");
    EXPECT_EQ(h->version, 2);
    EXPECT_EQ(h->url, "http://example.org:8080/a%20b");
    EXPECT_FALSE(h->flags & HEADER_FLAG_NO_PORT);
    EXPECT_EQ(h->raw, "GET http://Example.ORG:8080/a%20b#frag HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(HeaderRequest, ConnectAndOriginForms) {
    auto c = request("CONNECT host:443 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, HEADER_CONNECT);
    EXPECT_EQ(c->protocol, "connect");
    EXPECT_EQ(c->port, 443u);
    EXPECT_EQ(c->version, 1);
    EXPECT_FALSE(c->flags & HEADER_FLAG_NO_PORT);

    auto d = request("connect host HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, 443u);
    EXPECT_TRUE(d->flags & HEADER_FLAG_NO_PORT);

    auto o = request("GET /index.html HTTP/1.1\r\nHost: a.b\r\n\r\n");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, HEADER_ORIGIN);
    EXPECT_EQ(o->protocol, "http");
    EXPECT_EQ(o->port, 80u);
    EXPECT_TRUE(o->host.empty());
    EXPECT_EQ(o->host_header, "a.b");

    // Without a version (HTTP/0.9 style) the request is taken as HTTP/1.0.
    auto old = request("GET /\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->version, 1);

    // Another major version is not read as HTTP/1: its framing would be a guess.
    for (const char* line : {"GET / HTTP/9.9\r\n\r\n", "GET / HTTP/2.0\r\n\r\n",
                             "GET http://a/ HTTP/0.9\r\n\r\n", "GET / HTTP/11.1\r\n\r\n"}) {
        EXPECT_EQ(request_error(line), HeaderError::Version) << line;
    }
    EXPECT_EQ(header_error_status(HeaderError::Version, SIDE_CLIENT), 505);
    ASSERT_TRUE(request("GET / HTTP/1.2\r\n\r\n"));

    auto v6 = request("GET http://[::1]:81/x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, 81u);
}

TEST(HeaderRequest, UserAndPasswordInUrl) {
    auto h = request("GET ftp://us%40r:p%3Ass@ftp.example.org/pub HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->user, "us@r");
    EXPECT_EQ(h->password, "p:ss");
    EXPECT_EQ(h->host, "ftp.example.org");
    EXPECT_EQ(h->port, 21u);
    EXPECT_TRUE(h->flags & HEADER_FLAG_AUTH);
    EXPECT_TRUE(h->flags & HEADER_FLAG_NO_PORT);
}

TEST(HeaderRequest, HeaderLinesAndInterpretedFields) {
    auto h = request(
        "POST http://a/ HTTP/1.1\r\n"
        "Content-Type: text/plain\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
        "X-Empty: \r\nX-Bare:\r\nno colon here\r\n"
        "Content-Length: 12\r\nProxy-Connection: close\r\nConnection: keep-alive\r\n"
        "X-Cache: one\r\nX-Cache: two\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(h->mime_type, "text/html");
    EXPECT_EQ(h->content_length, 12u);
    EXPECT_TRUE(h->flags & HEADER_FLAG_LENGTH);
    EXPECT_TRUE(h->flags & HEADER_FLAG_HAS_BODY);
    EXPECT_EQ(h->proxy_keepalive, 0);
    EXPECT_EQ(h->conn_keepalive, 1);
    EXPECT_EQ(h->x_cache, "one");
    std::vector<std::string> names, forwarded;
    for (const auto& line : h->headers) {
        names.push_back(line.name + "=" + line.value);
        if (line.forward) forwarded.push_back(line.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Content-Type=text/plain", "Content-Type=text/html; charset=utf-8",
                         "Set-Cookie=a=1", "Set-Cookie=b=2", "X-Empty=", "Content-Length=12",
                         "Proxy-Connection=close", "Connection=keep-alive", "X-Cache=one",
                         "X-Cache=two"}));
    EXPECT_EQ(forwarded,
              (std::vector<std::string>{"Set-Cookie", "Set-Cookie", "X-Empty", "X-Cache"}));
}

struct Refusal {
    const char* what;
    std::string text;
    HeaderError error;
};

TEST(HeaderRequest, RefusalsCarryTheirReason) {
    const std::string long_target = "/" + std::string(HTTP_URL_MAX, 'a');
    const std::string fits = "/" + std::string(HTTP_URL_MAX - 1, 'a');
    const Refusal cases[] = {
        {"empty", "", HeaderError::Malformed},
        {"no target", "GET\r\n\r\n", HeaderError::Malformed},
        {"long method", std::string(24, 'G') + " / HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"target past bound", "GET " + long_target + " HTTP/1.1\r\n\r\n", HeaderError::UrlTooLong},
        {"url past bound", "GET http://host" + fits + " HTTP/1.1\r\n\r\n", HeaderError::UrlTooLong},
        {"scheme only", "GET h: HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"raw CR in target", "GET http://a/b\rc HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 22), HeaderError::Malformed},
        {"encoded CRLF in host", "GET http://a%0d%0aX-Evil:%201/ HTTP/1.1\r\n\r\n",
         HeaderError::Malformed},
        {"encoded blank in host", "GET http://a%20b/ HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"encoded LF in user", "GET http://u%0a:p@a/ HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"empty host", "GET http:/// HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"port out of range", "GET http://a:70000/ HTTP/1.1\r\n\r\n", HeaderError::Malformed},
        {"CL and TE", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::BadFraming},
        {"TE and CL", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         HeaderError::BadFraming},
        {"differing CL", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         HeaderError::BadFraming},
        {"CL list differs", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n",
         HeaderError::BadFraming},
        {"CL not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
         HeaderError::BadFraming},
        {"CL negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeaderError::BadFraming},
        {"CL overflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         HeaderError::BadFraming},
        {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         HeaderError::BadFraming},
        {"TE twice",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::BadFraming},
        {"folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n", HeaderError::Malformed},
        {"blank before colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n",
         HeaderError::Malformed},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeaderError::Malformed},
        {"NUL in a header line", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27),
         HeaderError::Malformed},
    };
    for (const Refusal& c : cases) EXPECT_EQ(request_error(c.text), c.error) << c.what;
}

TEST(HeaderRequest, AcceptedFraming) {
    auto same = request("POST / HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7, 7\r\n\r\n");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->content_length, 7u);
    auto chunked = request("POST / HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->chunked, 1);
    EXPECT_FALSE(chunked->flags & HEADER_FLAG_HAS_BODY);
    auto big = request("PUT / HTTP/1.1\r\nContent-Length: 8589934592\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->content_length, 8589934592ull);
    auto longest = request("GET /" + std::string(HTTP_URL_MAX - 1, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(longest);
}

TEST(HeaderRequest, LengthsMustFitASignedSize) {
    auto largest = request("PUT / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->content_length, 9223372036854775807ull);
    for (const char* length : {"9223372036854775808", "18446744073709551615"}) {
        std::string text = std::string("PUT / HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n";
        EXPECT_EQ(request_error(text), HeaderError::BadFraming) << length;
        EXPECT_EQ(response_error("HTTP/1.1 200 OK\r\nContent-Length: " + std::string(length) +
                                 "\r\n\r\n"),
                  HeaderError::BadFraming)
            << length;
    }
}

bool token_byte(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every byte in a field name and in a field value, requests and responses alike: a name is a
// token; a value holds no control byte but HTAB (bytes above 0x7F are text).
TEST(HeaderFields, NamesAreTokensAndValuesHoldNoControlByte) {
    for (int byte = 0; byte < 256; ++byte) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\n' || c == ':') continue;  // these end the line or the name
        const std::string b(1, static_cast<char>(c));
        for (const std::string& name :
             {b + "Transfer-Encoding", "Transfer-" + b + "Encoding", "Transfer-Encoding" + b}) {
            const std::string line = name + ": chunked\r\n";
            const HeaderError expected = token_byte(c) ? HeaderError::None : HeaderError::Malformed;
            EXPECT_EQ(request_error("GET / HTTP/1.1\r\n" + line + "\r\n"), expected) << byte;
            EXPECT_EQ(response_error("HTTP/1.1 200 OK\r\n" + line + "\r\n"), expected) << byte;
        }
        const bool control = (c < 0x20 && c != '\t') || c == 0x7f;
        const std::string line = "X-Value: a" + b + "b\r\n";
        EXPECT_EQ(request_error("GET / HTTP/1.1\r\n" + line + "\r\n"),
                  control ? HeaderError::Malformed : HeaderError::None)
            << byte;
        EXPECT_EQ(response_error("HTTP/1.1 200 OK\r\n" + line + "\r\n"),
                  control ? HeaderError::Malformed : HeaderError::None)
            << byte;
    }
    auto text = request("GET / HTTP/1.1\r\nX-Text: a\tb \xe9\r\n\r\n");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->headers[0].value, "a\tb \xe9");
}

TEST(HeaderFields, LinesEndAtLfOnly) {
    const Refusal cases[] = {
        {"bare CR inside", "GET / HTTP/1.1\r\nX-A: 1\rTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::Malformed},
        {"bare CR first", "GET / HTTP/1.1\r\n\rTransfer-Encoding: chunked\r\n\r\n",
         HeaderError::Malformed},
        {"CR CR LF", "GET / HTTP/1.1\r\nX-A: 1\r\r\n\r\n", HeaderError::Malformed},
        {"NUL first", std::string("GET / HTTP/1.1\r\n\0X: 1\r\n\r\n", 24), HeaderError::Malformed},
    };
    for (const Refusal& c : cases) EXPECT_EQ(request_error(c.text), c.error) << c.what;
    auto bare_lf = request("GET / HTTP/1.1\nX-A: 1\nX-B: 2\n\n");
    ASSERT_TRUE(bare_lf);
    EXPECT_EQ(bare_lf->headers.size(), 2u);
}

TEST(HeaderResponse, StatusLines) {
    auto ok = http_header_parse_response(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n"
        "WWW-Authenticate: Basic realm=\"x\"\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->type, HEADER_RESPONSE);
    EXPECT_EQ(ok->version, 2);
    EXPECT_EQ(ok->status, 401);
    EXPECT_EQ(ok->chunked, 1);
    EXPECT_TRUE(ok->flags & HEADER_FLAG_AUTH);
    EXPECT_EQ(ok->www_authenticate, "Negotiate\r\nWWW-Authenticate: Basic realm=\"x\"");

    struct Line {
        const char* text;
        int version, status;
    };
    for (const Line& line :
         {Line{"HTTP/1.0 599 Odd\r\n\r\n", 1, 599}, Line{"HTTP/1.1 100\r\n\r\n", 2, 100},
          Line{"HTTP/1.0\t404\tNot Found\n\n", 1, 404}, Line{"HTTP/1.2 200 OK\r\n\r\n", 2, 200}}) {
        auto h = http_header_parse_response(line.text);
        ASSERT_TRUE(h) << line.text;
        EXPECT_EQ(h->version, line.version) << line.text;
        EXPECT_EQ(h->status, line.status) << line.text;
    }
}

// Answers that are not HTTP/1 (an HTTP/0.9 body, an echo of the request, another protocol or
// version) and statuses outside 100 to 599 are refused, never taken as a 200.
TEST(HeaderResponse, NotHttp1Refused) {
    for (const char* text :
         {"HTTP/1.0 abc\n\n", "Hello\n\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
          "HTTP/2 404 Not Found\r\n\r\n", "HTTP/2.0 200 OK\r\n\r\n", "ICY 200 OK\r\n\r\n",
          "http/1.1 200 OK\r\n\r\n", "HTTP/1.1 99 Low\r\n\r\n", "HTTP/1.1 1 X\r\n\r\n",
          "HTTP/1.1 600 X\r\n\r\n", "HTTP/1.1 0200 OK\r\n\r\n", "HTTP/1.1 200OK\r\n\r\n",
          "HTTP/1.1 +200 OK\r\n\r\n", "HTTP/1.1 -1 X\r\n\r\n", "HTTP/1.10 200 OK\r\n\r\n",
          "HTTP/1.1200 OK\r\n\r\n"})
        EXPECT_EQ(response_error(text), HeaderError::Malformed) << text;
}

// Only chunked, once and last, can be taken off a response; its line is never copied on.
TEST(HeaderResponse, TransferCodingLists) {
    for (const char* value : {"chunked", " Chunked ", "chunked,", ", chunked"}) {
        auto h = http_header_parse_response(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding:") +
                                            value + "\r\n\r\n");
        ASSERT_TRUE(h) << value;
        EXPECT_EQ(h->chunked, 1) << value;
        ASSERT_EQ(h->headers.size(), 1u);
        EXPECT_EQ(h->headers[0].forward, 0) << value;
    }
    for (const char* lines :
         {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: chunked, gzip\r\n",
          "Transfer-Encoding: chunked, chunked\r\n", "Transfer-Encoding: identity\r\n",
          "Transfer-Encoding: chunked;q=1\r\n", "Transfer-Encoding: ,\r\n",
          "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
          "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
        EXPECT_EQ(response_error(std::string("HTTP/1.0 204 No Content\r\n") + lines + "\r\n"),
                  HeaderError::BadFraming)
            << lines;
    }
}

TEST(HeaderResponse, Refusals) {
    const Refusal cases[] = {
        {"status 0", "HTTP/1.0 0 OK\r\n\r\n", HeaderError::Malformed},
        {"no newline", "HTTP/1.1 200 OK", HeaderError::Malformed},
        {"long status line", "HTTP/1.1 200 " + std::string(300, 'x') + "\r\n\r\n",
         HeaderError::Malformed},
        {"status past 999", "HTTP/1.1 1000 X\r\n\r\n", HeaderError::Malformed},
        {"CL and TE", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         HeaderError::BadFraming},
        {"differing CL", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         HeaderError::BadFraming},
        {"folded", "HTTP/1.1 200 OK\r\nX: 1\r\n\t2\r\n\r\n", HeaderError::Malformed},
    };
    for (const Refusal& c : cases) EXPECT_EQ(response_error(c.text), c.error) << c.what;
}

TEST(HeaderFields, ConnectionNamesHopByHopFields) {
    auto h = request(
        "GET http://a/ HTTP/1.1\r\nConnection: keep-alive, X-Hop, referer\r\n"
        "Proxy-Connection: X-Other\r\nX-Hop: 1\r\nX-Other: 2\r\nX-Keep: 3\r\nReferer: r\r\n"
        "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(h);
    std::vector<std::string> forwarded;
    for (const auto& line : h->headers)
        if (line.forward) forwarded.push_back(line.name);
    EXPECT_EQ(forwarded, std::vector<std::string>{"X-Keep"});
    EXPECT_TRUE(h->referer.empty());
    EXPECT_EQ(h->conn_keepalive, 1);
    // A field that frames the message stays known: the proxy writes its own for the next hop.
    auto framed = request(
        "POST http://a/ HTTP/1.1\r\nConnection: Content-Length\r\n"
        "Content-Length: 4\r\n\r\n");
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->content_length, 4u);
    EXPECT_TRUE(framed->flags & HEADER_FLAG_LENGTH);
}

TEST(HeaderFields, KeepAliveFromTheTokens) {
    const std::pair<const char*, int> cases[] = {
        {"close", 0},         {"Keep-Alive", 1},        {"X-Hop, close", 0},
        {"keep-alive, X", 1}, {"keep-alive, close", 0}, {"X-Hop", -1},
        {"closed", -1},       {" close ", 0},
    };
    for (const auto& [value, expected] : cases) {
        auto h = request(std::string("GET / HTTP/1.1\r\nConnection: ") + value + "\r\n\r\n");
        ASSERT_TRUE(h) << value;
        EXPECT_EQ(h->conn_keepalive, expected) << value;
    }
}

TEST(HeaderTrailers, OnlyValidEndToEndFieldsPass) {
    struct Case {
        std::string line;
        HeaderError result;
        const char* kept;
    } cases[] = {
        {"X-Sum: 42", HeaderError::None, "X-Sum: 42\r\n"},
        {"X-Sum:\t 42\t", HeaderError::None, "X-Sum: 42\t\r\n"},
        {"Content-Length: 5", HeaderError::None, ""},
        {"transfer-encoding: chunked", HeaderError::None, ""},
        {"Host: elsewhere", HeaderError::None, ""},
        {"Set-Cookie: a=1", HeaderError::None, ""},
        {"Trailer: X-Sum", HeaderError::None, ""},
        {"Authorization: Basic eA==", HeaderError::None, ""},
        {"X-Empty:", HeaderError::None, ""},
        {"X-Sum\x0b: 1", HeaderError::Malformed, ""},
        {"X-Sum: 1\r2", HeaderError::Malformed, ""},
        {"X-Sum: 1\x7f", HeaderError::Malformed, ""},
        {" X-Sum: 1", HeaderError::Malformed, ""},
        {"\x0b", HeaderError::Malformed, ""},
        {"GET /hidden HTTP/1.1", HeaderError::Malformed, ""},
        {"X-Long: " + std::string(HTTP_HEADER_LINE_MAX, 'a'), HeaderError::TooLarge, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(http_trailer_line(c.line, out), c.result) << c.line;
        EXPECT_EQ(out, c.kept) << c.line;
    }
}

TEST(HeaderStatus, RefusalAnswers) {
    EXPECT_EQ(header_error_status(HeaderError::Malformed, SIDE_CLIENT), 400);
    EXPECT_EQ(header_error_status(HeaderError::BadFraming, SIDE_CLIENT), 400);
    EXPECT_EQ(header_error_status(HeaderError::UrlTooLong, SIDE_CLIENT), 414);
    EXPECT_EQ(header_error_status(HeaderError::TooLarge, SIDE_CLIENT), 431);
    EXPECT_EQ(header_error_status(HeaderError::Timeout, SIDE_CLIENT), 408);
    EXPECT_EQ(header_error_status(HeaderError::Closed, SIDE_CLIENT), 0);
    EXPECT_EQ(header_error_status(HeaderError::BadFraming, SIDE_SERVER), 502);
    EXPECT_EQ(header_error_status(HeaderError::TooLarge, SIDE_SERVER), 502);
    EXPECT_EQ(header_error_status(HeaderError::Timeout, SIDE_SERVER), 504);
}

TEST(HeaderBlock, LengthAndEnd) {
    EXPECT_EQ(header_length("GET / HTTP/1.1\r\nA: b\r\n\r\nbody", 1000), 24u);
    EXPECT_EQ(header_length("GET /\n\nbody", 1000), 7u);
    EXPECT_EQ(header_length("GET /\r\nA: b\r\n", 1000), 13u);
    EXPECT_EQ(header_length("GET /\r\n\r\n", 4), 4u);
    EXPECT_TRUE(detect_end_of_headers("x\r\n\r\n", 4));
    EXPECT_FALSE(detect_end_of_headers("xy\n\n", 3));
    EXPECT_EQ(header_type("http/1.1 200"), HEADER_RESPONSE);
    EXPECT_EQ(header_type("GET /"), HEADER_ORIGIN);
}

// Feeds a text in pieces of `step` bytes; returns the reader's state and the bytes used.
std::pair<HeaderReader::State, std::size_t> read_in_pieces(HeaderReader& reader,
                                                           const std::string& text,
                                                           std::size_t step) {
    std::size_t used = 0;
    while (used < text.size() && reader.state() == HeaderReader::State::More) {
        std::string_view piece = std::string_view(text).substr(used, step);
        std::size_t took = reader.feed(piece);
        used += took;
        if (took < piece.size()) break;
    }
    return {reader.state(), used};
}

TEST(HeaderBlock, ReaderStopsAtTheEmptyLine) {
    const std::string head = "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
    for (std::size_t step : {1u, 3u, 4096u}) {
        HeaderReader reader(SIDE_CLIENT);
        auto [state, used] = read_in_pieces(reader, head + "BODY", step);
        EXPECT_EQ(state, HeaderReader::State::Complete) << step;
        EXPECT_EQ(used, head.size()) << "the body is left for the caller";
        EXPECT_EQ(reader.block(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    HeaderReader bare(SIDE_CLIENT);
    EXPECT_EQ(read_in_pieces(bare, "GET / HTTP/1.0\nA: b\n\nrest", 2).first,
              HeaderReader::State::Complete);
    EXPECT_EQ(bare.block(), "GET / HTTP/1.0\nA: b\n\n");
}

TEST(HeaderBlock, ReaderRefusesPastBounds) {
    struct Case {
        const char* what;
        int side;
        std::string text;
        HeaderError error;
    };
    const std::string line(HTTP_HEADER_LINE_MAX + 3, 'x');
    std::string many = "HTTP/1.1 200 OK\r\n";
    while (many.size() <= HTTP_HEADER_BLOCK_MAX)
        many += "X-Filler: " + std::string(1000, 'f') + "\r\n";
    const Case cases[] = {
        {"request line without end", SIDE_CLIENT, "GET /" + std::string(HTTP_REQUEST_LINE_MAX, 'a'),
         HeaderError::UrlTooLong},
        {"header line without end", SIDE_CLIENT, "GET / HTTP/1.1\r\nX: " + line,
         HeaderError::TooLarge},
        {"status line", SIDE_SERVER, "HTTP/1.1 200 " + line, HeaderError::TooLarge},
        {"block", SIDE_SERVER, many, HeaderError::TooLarge},
        {"block from client", SIDE_CLIENT, "GET / HTTP/1.1\r\n" + many.substr(17),
         HeaderError::TooLarge},
    };
    for (const Case& c : cases) {
        HeaderReader reader(c.side);
        auto [state, used] = read_in_pieces(reader, c.text, 1000);
        EXPECT_EQ(state, HeaderReader::State::Refused) << c.what;
        EXPECT_EQ(reader.error(), c.error) << c.what;
        EXPECT_LE(reader.block().size(), HTTP_HEADER_BLOCK_MAX) << c.what;
    }
    HeaderReader longest(SIDE_CLIENT);
    const std::string fits = "GET /" + std::string(HTTP_URL_MAX - 1, 'a') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(read_in_pieces(longest, fits, 512).first, HeaderReader::State::Complete);
}

TEST(HeaderBlock, ServerAnswerNotHttp1RefusedOnceItShows) {
    for (std::size_t step : {1u, 3u, 4096u}) {
        HeaderReader reader(SIDE_SERVER);
        // No end of the block is needed: the first bytes tell.
        EXPECT_EQ(read_in_pieces(reader, "<html>hello", step).first, HeaderReader::State::Refused);
        EXPECT_EQ(reader.error(), HeaderError::Malformed);
        HeaderReader echo(SIDE_SERVER);
        read_in_pieces(echo, "GET / HTTP/1.1\r\n", step);
        EXPECT_EQ(echo.error(), HeaderError::Malformed);
        HeaderReader http2(SIDE_SERVER);
        read_in_pieces(http2, "HTTP/2 404", step);
        EXPECT_EQ(http2.error(), HeaderError::Malformed);
        HeaderReader partial(SIDE_SERVER);
        EXPECT_EQ(read_in_pieces(partial, "\r\nHTTP/1.", step).first, HeaderReader::State::More);
    }
}

TEST(HeaderDump, OneLineWithControlBytesEscaped) {
    const std::string block("HTTP/1.1 200 OK\r\nCookie: s=1\r\nX: \x1b[2J\\\t\x7f\0\n\xc3\xa9", 44);
    EXPECT_EQ(header_dump_line(block),
              "HTTP/1.1 200 OK\\r\\nCookie: ***\\r\\nX: \\x1b[2J\\\\\\t\\x7f\\x00\\n\xc3\xa9");
}

TEST(HeaderDump, SecretsAreMasked) {
    const std::string block =
        "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nproxy-authorization: x\r\n"
        "Cookie: s=1\r\nSet-Cookie: t=2\r\nHost: a\r\n\r\n";
    EXPECT_EQ(header_dump_masked(block),
              "GET / HTTP/1.1\r\nAuthorization: ***\r\nproxy-authorization: ***\r\n"
              "Cookie: ***\r\nSet-Cookie: ***\r\nHost: a\r\n\r\n");
}

TEST(HeaderDump, UrlCredentialsAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET http://user:pw@host:81/a@b HTTP/1.1\r\nHost: a\r\n\r\n",
         "GET http://***@host:81/a@b HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"GET ftp://us%40r:p@ss@ftp.example.org/ HTTP/1.0\r\n\r\n",
         "GET ftp://***@ftp.example.org/ HTTP/1.0\r\n\r\n"},
        {"GET http://host/?to=a@b HTTP/1.1\r\n\r\n", "GET http://host/?to=a@b HTTP/1.1\r\n\r\n"},
        {"GET /x@y HTTP/1.1\r\nReferer: http://u:p@r/\r\n\r\n",
         "GET /x@y HTTP/1.1\r\nReferer: http://u:p@r/\r\n\r\n"},
    };
    for (const auto& [block, masked] : cases) EXPECT_EQ(header_dump_masked(block), masked);
}

}  // namespace
