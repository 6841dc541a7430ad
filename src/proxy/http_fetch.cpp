// The proxy's own HTTP GET: HTTP/1.0 with Connection: close, so the answer is never chunked and
// ends at its length or at the close.
#include "proxy/http_fetch.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "http/header.h"
#include "net/network.h"
#include "process/threads.h"
#include "proxy/http_fetch_texts.h"
#include "runtime/base64.h"
#include "runtime/url.h"

namespace texts = http_fetch_texts;

namespace {

using Clock = std::chrono::steady_clock;

/// Reads what arrives before the deadline; 0 at the end of the stream, -1 on time-out or error.
ssize_t read_some(int fd, char* buffer, size_t size, Clock::time_point deadline) {
    // Each pass recomputes the time left, so retrying after EINTR from poll or recv never waits
    // past the deadline.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        // Time left is clamped at 0, so once the deadline has passed, poll only checks what is
        // ready and a miss returns -1.
        int rc = thread_poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return -1;
        ssize_t n = recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE. A return of 0 counts as
// failure, so the loop cannot spin without progress.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

Result<std::string> http_fetch(std::string_view url, int timeout) {
    const std::optional<Url> parsed = url_parse(url);
    if (!parsed || parsed->protocol != "http" || parsed->host.empty())
        return Failed(texts::kBadUrl);
    // The deadline is fixed before connecting, so the connect's time counts against the one total
    // timeout.
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    NetConnection connection = net_connect(parsed->host, parsed->port, timeout);
    if (!connection.fd) return Failed(texts::kNoConnect);
    const int fd = connection.fd.get();

    std::string host = parsed->host;
    // An IPv6 literal is bracketed, and the port is added only when it is not 80, so host ::1 on
    // 8080 gives "[::1]:8080".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (parsed->port != 80) host += ":" + std::to_string(parsed->port);
    // Sized from the template, the url and the host; snprintf's return value then trims the buffer
    // to what was written.
    std::string request(std::string_view(texts::kRequest).size() + url.size() + host.size(), '\0');
    request.resize(static_cast<size_t>(snprintf(request.data(), request.size(), texts::kRequest,
                                                parsed->path.c_str(), host.c_str())));
    if (parsed->user) {
        // A user and password in the URL go with the request as Basic credentials, so a server
        // that asks for a login (401, Basic) is answered without a second round.
        const std::string credentials = basic_credentials(*parsed->user, *parsed->password);
        std::string line(std::string_view(texts::kAuthorization).size() + credentials.size(), '\0');
        line.resize(static_cast<size_t>(
            snprintf(line.data(), line.size(), texts::kAuthorization, credentials.c_str())));
        // Before the blank line that ends the header.
        request.insert(request.size() - 2, line);
    }
    if (!send_all(fd, request)) return Failed(texts::kSendFailed);

    // Each read is fed to the header reader, and whatever the reader did not take of it is kept as
    // the start of the body.
    HeaderReader reader(SIDE_SERVER);
    std::string body;
    char buffer[16384];
    while (reader.state() == HeaderReader::State::More) {
        ssize_t n = read_some(fd, buffer, sizeof buffer, deadline);
        // The end of the stream, a time-out or an error before the header is complete all fail as
        // "no answer".
        if (n <= 0) return Failed(texts::kNoAnswer);
        const std::string_view got(buffer, static_cast<size_t>(n));
        const size_t used = reader.feed(got);
        body.assign(got.substr(used));
    }
    if (reader.state() != HeaderReader::State::Complete) return Failed(texts::kBadAnswer);
    auto response = http_header_parse_response(reader.block());
    if (!response) return Failed(texts::kBadAnswer);
    // Every status but 200, redirects included, fails with a text such as "status 404".
    if (response->status != 200) {
        char text[32];
        snprintf(text, sizeof text, texts::kStatus, response->status);
        return Failed(text);
    }
    const bool sized = (response->flags & HEADER_FLAG_LENGTH) != 0;
    // A declared length above the maximum fails before any of the body is read.
    if (sized && response->content_length > HTTP_FETCH_MAX) return Failed(texts::kTooLarge);
    for (;;) {
        // Checked on every pass, so a body without a length stops within one buffer of the
        // maximum.
        if (body.size() > HTTP_FETCH_MAX) return Failed(texts::kTooLarge);
        // Bytes past Content-Length are dropped: with a length of 10 and 14 bytes read, 10 are
        // returned.
        if (sized && body.size() >= response->content_length) {
            body.resize(response->content_length);
            return body;
        }
        ssize_t n = read_some(fd, buffer, sizeof buffer, deadline);
        // Without a length, the server's close is the end of the body, as Connection: close asks.
        if (n == 0 && !sized) return body;
        // With a length, a close before it is reached, an error or a time-out all mean the answer
        // was cut short.
        if (n <= 0) return Failed(texts::kShort);
        body.append(buffer, static_cast<size_t>(n));
    }
}
