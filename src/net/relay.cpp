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
#include "runtime/misc.h"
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

    bool spliced() const { return pipe_r >= 0; }
    size_t pending() const { return head.size() - head_sent + (spliced() ? piped : end - start); }
    bool has_room() const { return spliced() ? piped < capacity : end < size; }
    void take(std::string_view bytes) { head.assign(bytes); }
};

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

/// Reads what fd has into the lane; false when the source is finished (closed or failed).
bool lane_fill(Lane& lane, int fd, int64_t& budget) {
    if (!lane.spliced() && lane.end == lane.size && lane.start > 0) {
        std::copy(lane.buffer.get() + lane.start, lane.buffer.get() + lane.end, lane.buffer.get());
        lane.end -= lane.start;
        lane.start = 0;
    }
    size_t room = lane.spliced() ? lane.capacity - lane.piped : lane.size - lane.end;
    if (budget >= 0) room = std::min<size_t>(room, static_cast<size_t>(budget));
    if (room == 0) return true;
    ssize_t n = lane.spliced() ? splice(fd, nullptr, lane.pipe_w, nullptr, room, kSpliceFlags)
                               : recv(fd, lane.buffer.get() + lane.end, room, MSG_DONTWAIT);
    if (n > 0) {
        (lane.spliced() ? lane.piped : lane.end) += static_cast<size_t>(n);
        if (budget >= 0) budget -= n;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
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

}  // namespace

int64_t net_relay(Socket& client, Socket& server, int64_t limit, int idle_timeout,
                  const std::string& name) {
    client.flush();
    server.flush();
    Lane up(relay_block()), down(relay_block());  // up: client to server
    // Bytes already read ahead (an early TLS hello, say) go first.
    up.take(client.read_buffer());
    client.clear(0);
    down.take(server.read_buffer());
    server.clear(0);
    int64_t budget = limit;
    int64_t total = 0;
    const int cfd = client.fd(), sfd = server.fd();
    for (;;) {
        bool want_more = budget != 0;
        pollfd set[2] = {{cfd, 0, 0}, {sfd, 0, 0}};
        if (!up.source_closed && up.has_room() && want_more) set[0].events |= POLLIN;
        if (down.pending()) set[0].events |= POLLOUT;
        if (!down.source_closed && down.has_room() && want_more) set[1].events |= POLLIN;
        if (up.pending()) set[1].events |= POLLOUT;
        if (set[0].events == 0 && set[1].events == 0) break;  // both ways finished
        int rc = poll(set, 2, idle_timeout > 0 ? idle_timeout * 1000 : -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            putlog(LOG_ERRORS | LOG_NETWORK, tunnel_texts::kPollFailed, "net_proxy", 1098,
                   wsa_strerror(errno));
            break;
        }
        if (rc == 0) {
            putlog(LOG_NETWORK, tunnel_texts::kIdleTimeout, name.c_str(), idle_timeout);
            break;
        }
        if ((set[0].revents & (POLLIN | POLLHUP | POLLERR)) && (set[0].events & POLLIN) &&
            !lane_fill(up, cfd, budget))
            up.source_closed = true;
        if ((set[1].revents & (POLLIN | POLLHUP | POLLERR)) && (set[1].events & POLLIN) &&
            !lane_fill(down, sfd, budget))
            down.source_closed = true;
        int64_t sent_up = lane_drain(up, sfd);
        int64_t sent_down = lane_drain(down, cfd);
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
        // A side that closed has its close passed on once its bytes are through.
        if (up.source_closed && !up.pending() && !up.shut) {
            shutdown(sfd, SHUT_WR);
            up.shut = true;
        }
        if (down.source_closed && !down.pending() && !down.shut) {
            shutdown(cfd, SHUT_WR);
            down.shut = true;
        }
        if (up.shut && down.shut) break;
        if (budget == 0 && !up.pending() && !down.pending()) break;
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
        int rc = poll(&p, 1, static_cast<int>(left.count()));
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
