// Reading message bodies: chunk-size lines, extensions, trailers and declared sizes.
#include "http/body.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"

namespace {

// A chunked request whose body is `wire`, all of it already read ahead into the client
// socket (as a header read leaves it), the peer gone.
class ChunkedBody : public ::testing::Test {
protected:
    // Closing fds[1] makes the peer vanish, so any read past `wire` sees end of stream. push_front
    // places `wire` in the client's read-ahead as if header parsing had left it there.
    void load(const std::string& wire) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        close(fds[1]);
        connection = connection_new(std::make_unique<Socket>(fds[0]));
        connection->ip = "127.0.0.1";
        connection->timeout = 1;
        connection->txn.request =
            http_header_parse_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        connection->client->push_front(wire);
    }

    // The body read whole, or "FAILED".
    std::string read_body(const std::string& wire) {
        load(wire);
        source = std::make_unique<BodySource>(*connection, SIDE_CLIENT);
        std::string body;
        char area[256];
        for (;;) {
            int64_t n = source->next(area, sizeof area);
            if (n < 0) return "FAILED";
            if (n == 0) return body;
            body.append(area, static_cast<size_t>(n));
        }
    }

    std::unique_ptr<ClientConnection> connection;
    std::unique_ptr<BodySource> source;
};

TEST_F(ChunkedBody, SizeLines) {
    const std::string long_extension(900, 'e');
    // Accepted: bare LF line ends, uppercase hex, quoted extension values with escapes, spaces
    // around ";" and "=", and a 900-byte extension. Refused: prefixes and signs, stray spaces,
    // control bytes, empty names or values, unclosed quotes, an oversized size or extension, data
    // not followed by its line end, and empty input.
    const std::pair<std::string, std::string> cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\nhello\n0\n\n", "hello"},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"5;a=1;b;c=\"x;\\\"y\" \r\nhello\r\n0\r\n\r\n", "hello"},
        {"5 ; a = 1\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5;" + long_extension + "\r\nhello\r\n0\r\n\r\n", "hello"},
        {"0x5\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"+5\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {" 5\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5 5\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5\x0b\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5\r\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5;\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5;a=\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5;a=\"x\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {std::string("5;a\0\r\nhello\r\n0\r\n\r\n", 18), "FAILED"},
        {"5;a\rb\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"1000000000000005\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5;" + std::string(2000, 'e') + "\r\nhello\r\n0\r\n\r\n", "FAILED"},
        {"5\r\nhelloXX0\r\n\r\n", "FAILED"},
        {"", "FAILED"},
    };
    for (const auto& [wire, body] : cases)
        EXPECT_EQ(read_body(wire), body) << testing::PrintToString(wire);
}

TEST_F(ChunkedBody, TrailersKeepOnlyValidEndToEndFields) {
    // Content-Length, Transfer-Encoding and Set-Cookie are dropped from the trailers, and the tab
    // after "X-Note:" becomes one space.
    EXPECT_EQ(read_body("5\r\nhello\r\n0\r\nX-Sum: 42\r\nContent-Length: 5\r\n"
                        "Transfer-Encoding: chunked\r\nSet-Cookie: a=1\r\nX-Note:\tok\r\n\r\n"),
              "hello");
    EXPECT_EQ(source->trailers(), "X-Sum: 42\r\nX-Note: ok\r\n");
}

TEST_F(ChunkedBody, BadTrailersFailTheBody) {
    // "X-Long: " is 8 bytes, so this line is exactly HTTP_HEADER_LINE_MAX long before its line
    // end. It is the longest accepted, while ten bytes more fail.
    const std::string longest = "X-Long: " + std::string(HTTP_HEADER_LINE_MAX - 8, 'a');
    const std::string cases[] = {
        "X-Long: " + std::string(HTTP_HEADER_LINE_MAX + 10, 'a') + "\r\n\r\n",
        "X-A: 1\rX-B: 2\r\n\r\n",
        "\x0b\r\n\r\n",
        "\r\r\n\r\n",
        "X-A\x0b: 1\r\n\r\n",
        "X-A: 1\x01\r\n\r\n",
        " X-A: 1\r\n\r\n",
        "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n",
        "X-A: 1\r\n",  // the section never ends
    };
    for (const std::string& trailers : cases)
        EXPECT_EQ(read_body("0\r\n" + trailers), "FAILED") << testing::PrintToString(trailers);
    EXPECT_EQ(read_body("0\r\n" + longest + "\r\n\r\n"), "");
    EXPECT_EQ(source->trailers(), longest + "\r\n");
}

TEST_F(ChunkedBody, DeclaredSizeIsNeverUntilClose) {
    // The declared length of 2^63 is far beyond the 3 bytes held before the closed peer. Both next
    // and body_relay fail with -1 rather than reading until close.
    load("abc");
    connection->txn.request->chunked = 0;
    connection->txn.request->flags |= HEADER_FLAG_LENGTH;
    connection->txn.request->content_length = uint64_t{1} << 63;
    BodySource huge(*connection, SIDE_CLIENT);
    ASSERT_EQ(huge.framing(), BodyFraming::Sized);
    char area[16];
    EXPECT_EQ(huge.next(area, sizeof area), -1);
    BodySource relayed(*connection, SIDE_CLIENT);
    EXPECT_EQ(body_relay(*connection, relayed, SIDE_CLIENT, false), -1);
}

}  // namespace
