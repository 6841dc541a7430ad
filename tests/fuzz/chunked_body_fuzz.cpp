// Fuzzes reading a chunked body: chunk-size lines, extensions, chunk ends and trailers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "net/socket.h"

namespace {

// Every kept trailer line is "token: value" with no control byte but HTAB, and CR LF.
bool trailers_are_clean(std::string_view trailers) {
    while (!trailers.empty()) {
        std::size_t end = trailers.find("\r\n");
        if (end == std::string_view::npos) return false;
        std::string_view line = trailers.substr(0, end);
        std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || !header_strings::is_token(line.substr(0, colon)) ||
            header_strings::has_value_control(line))
            return false;
        trailers.remove_prefix(end + 2);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole input sits in the socket's read buffer, as a header read leaves a body.
    if (size > 200000) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    close(fds[1]);
    auto connection = connection_new(std::make_unique<Socket>(fds[0]));
    connection->timeout = 1;
    connection->txn.request =
        http_header_parse_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    connection->client->push_front(std::string_view(reinterpret_cast<const char*>(data), size));
    BodySource source(*connection, SIDE_CLIENT);
    char area[4096];
    uint64_t total = 0;
    for (;;) {
        int64_t n = source.next(area, sizeof area);
        if (n < 0) break;
        if (n == 0) {
            if (!trailers_are_clean(source.trailers())) __builtin_trap();
            break;
        }
        total += static_cast<uint64_t>(n);
        if (total > size) __builtin_trap();
    }
    return 0;
}
