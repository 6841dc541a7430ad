// Tunnels and SOCKS handshakes: the two-way relay of CONNECT and reaching servers through SOCKS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "logging/log.h"
#include "net/network.h"
#include "net/network_texts.h"
#include "net/socket.h"
#include "process/threads.h"
#include "runtime/errors.h"
#include "runtime/options.h"

namespace {

/// Bytes read from one side and not yet written to the other. Plain sockets move them through a
/// pipe with splice(2), so they never pass through user space; when no pipe can be had they go
/// through a buffer.
struct Lane {
    explicit Lane(size_t block) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            pipe_r = fds[0];
            pipe_w = fds[1];
            int got = fcntl(pipe_w, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
            capacity = got > 0 ? static_cast<size_t>(got)
                               : static_cast<size_t>(fcntl(pipe_w, F_GETPIPE_SZ));
        } else {
            buffer = std::make_unique<char[]>(block);
            size = block;
        }
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() {
        if (pipe_r >= 0) close(pipe_r);
        if (pipe_w >= 0) close(pipe_w);
    }

    static constexpr size_t kPipeSize = 262144;
    std::string head;  ///< bytes read ahead before the relay began; they go first
    size_t head_sent = 0;
    int pipe_r = -1, pipe_w = -1;
    size_t piped = 0, capacity = 0;
    std::unique_ptr<char[]> buffer;
    size_t size = 0, start = 0, end = 0;
    bool source_closed = false;  ///< no more bytes will come from the source
    bool shut = false;           ///< the close was passed on to the destination
    bool dropped = false;        ///< the destination hung up: nothing more can reach it

    bool spliced() const { return pipe_r >= 0; }
    size_t pending() const {
        if (dropped) return 0;
        return head.size() - head_sent + (spliced() ? piped : end - start);
    }
    /// Whether this direction has nothing more to do.
    bool done() const { return shut || dropped; }
    /// Gives up on this direction: what it holds can no longer be delivered, so reading more
    /// from its source would only fill it.
    void drop() {
        dropped = true;
        source_closed = true;
        head.clear();
        head_sent = 0;
    }
    bool has_room() const { return spliced() ? piped < capacity : end < size; }
    void take(std::string_view bytes) { head.assign(bytes); }
};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

/// Reads what fd has into the lane: the bytes read, 0 when none were ready, -1 when the source
/// is finished (closed or failed).
int64_t lane_fill(Lane& lane, int fd, int64_t& budget) {
    if (!lane.spliced() && lane.end == lane.size && lane.start > 0) {
        std::copy(lane.buffer.get() + lane.start, lane.buffer.get() + lane.end, lane.buffer.get());
        lane.end -= lane.start;
        lane.start = 0;
    }
    size_t room = lane.spliced() ? lane.capacity - lane.piped : lane.size - lane.end;
    if (budget >= 0) room = std::min<size_t>(room, static_cast<size_t>(budget));
    if (room == 0) return 0;
    ssize_t n = lane.spliced() ? splice(fd, nullptr, lane.pipe_w, nullptr, room, kSpliceFlags)
                               : recv(fd, lane.buffer.get() + lane.end, room, MSG_DONTWAIT);
    if (n > 0) {
        (lane.spliced() ? lane.piped : lane.end) += static_cast<size_t>(n);
        if (budget >= 0) budget -= n;
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

/// Writes what the lane holds to fd; -1 when the destination failed, else the bytes written.
int64_t lane_drain(Lane& lane, int fd) {
    if (lane.head_sent < lane.head.size()) {
        ssize_t n = send(fd, lane.head.data() + lane.head_sent, lane.head.size() - lane.head_sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
        lane.head_sent += static_cast<size_t>(n);
        if (lane.head_sent < lane.head.size()) return n;
        lane.head.clear();
        lane.head_sent = 0;
        return n + std::max<int64_t>(lane_drain(lane, fd), 0);
    }
    if (lane.pending() == 0) return 0;
    ssize_t n = lane.spliced() ? splice(lane.pipe_r, nullptr, fd, nullptr, lane.piped, kSpliceFlags)
                               : send(fd, lane.buffer.get() + lane.start, lane.end - lane.start,
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    if (lane.spliced()) {
        lane.piped -= static_cast<size_t>(n);
    } else {
        lane.start += static_cast<size_t>(n);
        if (lane.start == lane.end) lane.start = lane.end = 0;
    }
    return n;
}

size_t relay_block() {
    return std::clamp<size_t>(static_cast<size_t>(net_blocksize()), 16384, 262144);
}

/// One socket of the tunnel: the lane it feeds and the lane that feeds it.
struct TunnelEnd {
    Socket& socket;
    Lane& from;  ///< bytes read from this socket
    Lane& to;    ///< bytes written to this socket
    bool is_client;

    /// Nothing more will be read from it or written to it.
    bool finished() const { return from.source_closed && to.done(); }
};

/// The poll entry of one end. An end that hung up is left out while it is asked for nothing: a
/// reset socket reports POLLHUP whatever it is asked, and would wake every poll at once. An
/// open end asked for nothing stays in, so that its hang-up is seen.
pollfd end_pollfd(const TunnelEnd& end, bool want_more) {
    if (end.finished()) return {-1, 0, 0};
    pollfd p{end.socket.fd(), 0, 0};
    if (!end.from.source_closed && end.from.has_room() && want_more) p.events |= POLLIN;
    if (end.to.pending()) p.events |= POLLOUT;
    if (p.events == 0 && end.to.dropped) p.fd = -1;
    return p;
}

/// Milliseconds until the idle deadline (at least 1, so the deadline is passed when poll
/// times out), or -1 without one.
int poll_wait(std::chrono::steady_clock::time_point deadline, bool idle_limit) {
    if (!idle_limit) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 24 * 3600 * 1000));
}

}  // namespace

int64_t net_relay(Socket& client, Socket& server, int64_t limit, int idle_timeout,
                  const std::string& name) {
    using Clock = std::chrono::steady_clock;
    client.flush();
    server.flush();
    Lane up(relay_block()), down(relay_block());  // up: client to server
    // Bytes already read ahead (an early TLS hello, say) go first.
    up.take(client.read_buffer());
    client.clear(0);
    down.take(server.read_buffer());
    server.clear(0);
    TunnelEnd ends[2] = {{client, up, down, true}, {server, down, up, false}};
    int64_t budget = limit;
    int64_t total = 0;
    const bool idle_limit = idle_timeout > 0;
    const auto idle = std::chrono::seconds(idle_limit ? idle_timeout : 0);
    // Idleness counts from the last byte moved, not from the last time poll returned.
    Clock::time_point last_moved = Clock::now();
    for (;;) {
        if (up.done() && down.done()) break;
        if (budget == 0 && !up.pending() && !down.pending()) break;
        pollfd set[2] = {end_pollfd(ends[0], budget != 0), end_pollfd(ends[1], budget != 0)};
        int rc = thread_poll(set, 2, poll_wait(last_moved + idle, idle_limit));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            putlog(LOG_ERRORS | LOG_NETWORK, tunnel_texts::kPollFailed, "net_proxy", 1098,
                   wsa_strerror(errno));
            break;
        }
        bool moved = false;
        for (int i = 0; i < 2; ++i) {
            TunnelEnd& end = ends[i];
            short revents = set[i].revents;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) && (set[i].events & POLLIN)) {
                int64_t n = lane_fill(end.from, end.socket.fd(), budget);
                if (n < 0) end.from.source_closed = true;
                moved |= n > 0;
            } else if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !end.to.done()) {
                // A socket that hung up and is not being read can take nothing more: stop
                // writing to it, and stop polling it until there is room to read what it left.
                end.to.drop();
                if (end.is_client)
                    putlog(LOG_NETWORK, tunnel_texts::kClientLost, name.c_str());
                else
                    putlog(LOG_NETWORK, tunnel_texts::kServerLost, name.c_str());
            }
        }
        int64_t sent_up = lane_drain(up, server.fd());
        int64_t sent_down = lane_drain(down, client.fd());
        if (sent_up < 0) {
            server.set_failed();
            putlog(LOG_NETWORK, tunnel_texts::kServerLost, name.c_str());
            break;
        }
        if (sent_down < 0) {
            client.set_failed();
            putlog(LOG_NETWORK, tunnel_texts::kClientLost, name.c_str());
            break;
        }
        total += sent_up + sent_down;
        if (moved || sent_up > 0 || sent_down > 0) {
            last_moved = Clock::now();
        } else if (idle_limit && Clock::now() >= last_moved + idle) {
            putlog(LOG_NETWORK, tunnel_texts::kIdleTimeout, name.c_str(), idle_timeout);
            break;
        }
        // A side that closed has its close passed on once its bytes are through.
        if (up.source_closed && !up.pending() && !up.done()) {
            shutdown(server.fd(), SHUT_WR);
            up.shut = true;
        }
        if (down.source_closed && !down.pending() && !down.done()) {
            shutdown(client.fd(), SHUT_WR);
            down.shut = true;
        }
    }
    return total;
}

bool net_read_exact(Socket& socket, char* buffer, size_t n, int timeout) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 60);
    size_t got = 0;
    if (socket.read_length() > 0) {
        int64_t r = socket.read(buffer, static_cast<int64_t>(n), -1);
        if (r < 0) return false;
        got = static_cast<size_t>(r);
    }
    // The handshakes run on plain sockets, so the rest comes straight from the descriptor.
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket.fd(), POLLIN, 0};
        int rc = thread_poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        ssize_t r = recv(socket.fd(), buffer + got, n - got, MSG_DONTWAIT);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            socket.set_failed();
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}
