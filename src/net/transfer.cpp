// One-way body copy between the two sockets of a connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "logging/log.h"
#include "net/network.h"
#include "net/network_texts.h"
#include "net/socket.h"
#include "process/threads.h"
#include "runtime/errors.h"
#include "runtime/options.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

char* net_work_area() {
    thread_local std::unique_ptr<char[]> area;
    thread_local int size = 0;
    if (size != net_blocksize()) {
        area = std::make_unique<char[]>(static_cast<size_t>(std::max(net_blocksize(), 1)));
        size = net_blocksize();
    }
    return area.get();
}

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

void MessageDeadline::start(const Socket& source, int limit_seconds, uint64_t bytes_per_second) {
    started_ms = steady_ms();
    bytes_at_start = source.bytes_in();
    limit = limit_seconds;
    rate = bytes_per_second;
}

int64_t MessageDeadline::ms_left(const Socket& source) const {
    if (limit <= 0) return INT64_MAX;
    int64_t allowed = int64_t{limit} * 1000;
    if (rate > 0 && source.bytes_in() > bytes_at_start) {
        // Capped far beyond any real transfer, so that the sum cannot wrap.
        uint64_t seconds =
            std::min<uint64_t>((source.bytes_in() - bytes_at_start) / rate, 1ull << 32);
        allowed += static_cast<int64_t>(seconds) * 1000;
    }
    return std::max<int64_t>(0, started_ms + allowed - steady_ms());
}

int MessageDeadline::cap(const Socket& source, int timeout) const {
    int64_t left = ms_left(source);
    if (left == INT64_MAX) return timeout;
    if (left == 0) return 0;
    int64_t seconds = (left + 999) / 1000;
    if (timeout > 0) seconds = std::min<int64_t>(seconds, timeout);
    return static_cast<int>(std::min<int64_t>(seconds, INT32_MAX));
}

int64_t net_read_piece(Socket& source, Socket* destination, char* area, int64_t want, int timeout,
                       const MessageDeadline* message) {
    // Only what is held: a read past it refills the buffer, and a body whose buffer never
    // empties can never leave user space.
    if (source.read_length() > 0)
        return source.read(area,
                           std::min<int64_t>(want, static_cast<int64_t>(source.read_length())), -1);
    if (source.tls_on()) {
        // Decrypted bytes may wait inside TLS where poll cannot see them.
        int64_t n = source.read(area, want, 0);
        if (n != 0) return n < 0 ? NET_PIECE_ERROR : n;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 3600);
    for (;;) {
        pollfd fds[2] = {{source.fd(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (destination && !destination->failed()) {
            fds[1] = {destination->fd(), 0, 0};  // hang-up and errors only
            count = 2;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return NET_PIECE_SILENT;
        const int64_t message_left = message ? message->ms_left(source) : INT64_MAX;
        if (message_left == 0) return NET_PIECE_LATE;
        int rc = thread_poll(
            fds, count, static_cast<int>(std::min<int64_t>({left.count(), message_left, 1000})));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return NET_PIECE_ERROR;
        if (count == 2 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            destination->set_failed();
            return NET_PIECE_PEER_GONE;
        }
        if (fds[0].revents != 0) {
            int64_t n = source.read(area, want, -1);
            return n > 0 ? n : (n == 0 ? NET_PIECE_END : NET_PIECE_ERROR);
        }
    }
}

namespace {

void log_rate(uint64_t copied, Clock::time_point started) {
    if (!(options().loglevel & LOG_DEBUG)) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    double elapsed = ms < 1 ? 0.0001 : static_cast<double>(ms);
    putlog(LOG_DEBUG | LOG_NETWORK, transfer_texts::kRate, "net_transfer",
           static_cast<unsigned long long>(copied), static_cast<long long>(ms),
           static_cast<double>(copied) / elapsed);
}

}  // namespace

namespace {

/// A body large enough to be worth moving through a pipe instead of user space.
constexpr int64_t kSpliceMin = 65536;

/// The body pipe's size: half a megabyte took 1 MiB bodies at 50 connections from about 1,560
/// to 1,800 a second against 256 KiB (fewer wake-ups per body; a megabyte did no better). Pipe
/// pages count against the user's pipe quota: past it the kernel refuses the size and the pipe
/// keeps its default, which only costs speed.
constexpr int kBodyPipeSize = 524288;

/// The thread's pipe for moving bodies with splice(2); reused from request to request.
struct BodyPipe {
    int r = -1, w = -1;
    size_t capacity = 0;
    bool open() {
        if (r >= 0) return true;
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        int got = fcntl(w, F_SETPIPE_SZ, kBodyPipeSize);
        capacity = static_cast<size_t>(got > 0 ? got : fcntl(w, F_GETPIPE_SZ));
        return true;
    }
    /// Bytes left in a pipe cannot be told apart from the next body's: such a pipe is dropped.
    void drop() {
        close(r);
        close(w);
        r = w = -1;
    }
    ~BodyPipe() {
        if (r >= 0) drop();
    }
};

enum class SpliceEnd { Complete, SourceClosed, Silent, Late, SourceFailed, DestinationFailed };

/// How many bytes the source gathers before a wait for it ends: as much as the pipe takes.
/// Without a mark every segment that arrives wakes the thread to move a few kilobytes; with it
/// one wake-up moves a pipeful (1 MiB bodies at 50 connections: 3 wake-ups per body instead of
/// 6.5, 10% more bodies a second).
constexpr int kSourceMark = kBodyPipeSize;

/// How long a wait with a raised mark lasts before it looks for bytes below the mark, so that a
/// slow source's bytes still move on (and are not taken for silence).
constexpr int kBelowMarkMs = 20;

/// The source socket's receive low-water mark (SO_RCVLOWAT) while a body is spliced, set back
/// to one byte at the end, since the connection may go on to the next message or to a pool.
///
/// The mark stays within a quarter of the socket's receive buffer: a mark the buffer cannot
/// hold twice over makes Linux grow the buffer and clamp the advertised window to the mark,
/// which would cap a distant server's speed for the connection's life.
class SourceMark {
public:
    explicit SourceMark(int fd) : fd_(fd) {
        int buffer = 0;
        socklen_t length = sizeof buffer;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length) == 0)
            most_ = std::clamp(buffer / 4, 1, kSourceMark);
    }
    SourceMark(const SourceMark&) = delete;
    SourceMark& operator=(const SourceMark&) = delete;
    ~SourceMark() { set(1); }
    /// Fits the mark to the bytes still expected (-1: until the source closes); a mark that
    /// does not change costs no call.
    void fit(int64_t left) {
        set(left < 0 ? most_ : static_cast<int>(std::clamp<int64_t>(left, 1, most_)));
    }
    bool raised() const { return mark_ > 1; }

private:
    void set(int mark) {
        if (mark == mark_) return;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) mark_ = mark;
    }
    int fd_;
    int most_ = 1;
    int mark_ = 1;
};

/// Waits until the source has bytes (when `source_waits`) or the destination has room (when
/// `destination_waits`), whichever comes first. On time-out says which side stalled.
SpliceEnd splice_wait_either(Socket& source, Socket& destination, bool source_waits,
                             bool destination_waits, int timeout, const MessageDeadline* message,
                             bool source_marked) {
    const auto until = Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 3600);
    for (;;) {
        int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const int64_t message_left = source_waits && message ? message->ms_left(source) : INT64_MAX;
        // Bytes waiting for the destination make a stall its fault, not the source's.
        if (message_left == 0 && !destination_waits) return SpliceEnd::Late;
        if (left <= 0) return destination_waits ? SpliceEnd::DestinationFailed : SpliceEnd::Silent;
        // A source not waited for is left out: its hang-up would wake every poll.
        pollfd fds[2] = {
            {source_waits ? source.fd() : -1, POLLIN, 0},
            {destination.fd(), static_cast<short>(destination_waits ? POLLOUT : 0), 0}};
        const int64_t slice = source_waits && source_marked ? kBelowMarkMs : 1000;
        int rc =
            thread_poll(fds, 2, static_cast<int>(std::min<int64_t>({left, message_left, slice})));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || ((fds[0].revents | fds[1].revents) & POLLNVAL))
            return SpliceEnd::SourceFailed;
        if ((fds[1].revents & (POLLERR | POLLHUP)) && !destination_waits)
            return SpliceEnd::DestinationFailed;
        if (rc > 0) return SpliceEnd::Complete;
        if (rc == 0 && source_waits && source_marked && net_get_unread(source.fd()) > 0)
            return SpliceEnd::Complete;
    }
}

/// Moves size bytes (-1: until the source closes) from source to destination through the
/// thread's pipe. `moved` counts the bytes that reached the destination. The pipe fills while
/// the destination drains it, so that neither side waits for the other to finish a round.
SpliceEnd splice_body(Socket& source, Socket& destination, int64_t size, int timeout,
                      const MessageDeadline* message, uint64_t& moved) {
    thread_local BodyPipe pipe;
    if (!pipe.open()) return SpliceEnd::SourceFailed;
    constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    size_t in_pipe = 0;
    SourceMark mark(source.fd());
    mark.fit(size);
    bool source_done = false;
    SpliceEnd end = SpliceEnd::Complete;
    while (!source_done || in_pipe > 0) {
        bool source_waits = false;
        bool destination_waits = false;
        bool progress = false;
        if (!source_done && in_pipe < pipe.capacity) {
            size_t room = pipe.capacity - in_pipe;
            if (size >= 0) room = std::min<size_t>(room, static_cast<size_t>(size));
            ssize_t n = splice(source.fd(), nullptr, pipe.w, nullptr, room, flags);
            if (n > 0) {
                in_pipe += static_cast<size_t>(n);
                source.count_moved(static_cast<uint64_t>(n), 0);
                if (size >= 0) size -= n;
                if (size == 0)
                    source_done = true;
                else
                    mark.fit(size);
                progress = true;
            } else if (n == 0) {
                source_done = true;
                if (size > 0) end = SpliceEnd::SourceClosed;
            } else if (errno == EAGAIN) {
                source_waits = true;
            } else {
                source_done = true;
                end = SpliceEnd::SourceFailed;
            }
        }
        if (in_pipe > 0) {
            ssize_t n = splice(pipe.r, nullptr, destination.fd(), nullptr, in_pipe, flags);
            if (n > 0) {
                in_pipe -= static_cast<size_t>(n);
                moved += static_cast<uint64_t>(n);
                progress = true;
            } else if (n < 0 && errno == EAGAIN) {
                destination_waits = true;
            } else {
                end = SpliceEnd::DestinationFailed;
                break;
            }
        }
        if (progress || (!source_waits && !destination_waits)) continue;
        const SpliceEnd waited = splice_wait_either(
            source, destination, source_waits, destination_waits, timeout, message, mark.raised());
        if (waited == SpliceEnd::Complete) continue;
        if (waited != SpliceEnd::DestinationFailed) {
            // What the pipe holds still goes out before the source's failure counts.
            source_done = true;
            end = waited;
            if (in_pipe == 0) break;
            continue;
        }
        end = waited;
        break;
    }
    destination.count_moved(0, moved);
    if (in_pipe > 0) pipe.drop();
    return end;
}

/// Whether the rest of a body can move through a pipe: plain sockets, nothing held in the
/// buffers, and enough of it to be worth the extra send of what is queued. Nothing here looks
/// at the bytes: a body that is kept or parsed on its way is read piece by piece by its caller
/// instead.
bool can_splice(const Socket& source, const Socket* destination, int64_t size) {
    return destination && !destination->failed() && !source.tls_on() && !destination->tls_on() &&
           source.read_length() == 0 && (size < 0 || size > kSpliceMin);
}

}  // namespace

namespace {

void late_log(const Transfer& transfer) {
    if (transfer.request_body)
        putlog(LOG_WARNINGS | LOG_NETWORK, transfer_texts::kRequestLate, transfer.client,
               transfer.source_name);
    else
        putlog(LOG_WARNINGS | LOG_NETWORK, transfer_texts::kLate, transfer.client,
               transfer.source_name);
}

/// Logs why a piece could not be read and marks a source that failed (not one that was only
/// silent or whose destination went away).
void read_failed(const Transfer& transfer, int64_t outcome, int64_t size) {
    if (outcome == NET_PIECE_SILENT)
        putlog(LOG_WARNINGS | LOG_NETWORK, transfer_texts::kSilent, transfer.client,
               transfer.source_name, transfer.timeout);
    else if (outcome == NET_PIECE_LATE)
        late_log(transfer);
    else if (outcome == NET_PIECE_PEER_GONE)
        putlog(LOG_NETWORK, transfer_texts::kSourceClosed, transfer.client,
               transfer.destination_name);
    else
        putlog(LOG_NETWORK, transfer_texts::kReadFailed, transfer.client, wsa_strerror(errno),
               transfer.source_name, transfer.destination_name, static_cast<long long>(size));
    if (outcome != NET_PIECE_SILENT && outcome != NET_PIECE_PEER_GONE && outcome != NET_PIECE_LATE)
        transfer.source->set_failed();
}

/// Moves the remaining size bytes with splice; true when all of them arrived.
bool splice_rest(const Transfer& transfer, int64_t size, uint64_t& copied) {
    Socket& source = *transfer.source;
    Socket& destination = *transfer.destination;
    destination.flush();
    uint64_t moved = 0;
    SpliceEnd end =
        splice_body(source, destination, size, transfer.timeout, transfer.deadline, moved);
    copied += moved;
    if (transfer.counter) *transfer.counter += moved;
    switch (end) {
        case SpliceEnd::Complete:
            return true;
        case SpliceEnd::DestinationFailed:
            putlog(LOG_NETWORK, transfer_texts::kSendFailed, wsa_strerror(errno),
                   transfer.destination_name);
            destination.set_failed();
            return false;
        case SpliceEnd::Silent:
            putlog(LOG_WARNINGS | LOG_NETWORK, transfer_texts::kSilent, transfer.client,
                   transfer.source_name, transfer.timeout);
            return false;
        case SpliceEnd::Late:
            late_log(transfer);
            return false;
        default:
            source.set_failed();
            return false;
    }
}

}  // namespace

TransferEnd net_transfer(const Transfer& transfer, int64_t size, uint64_t& copied) {
    Socket* source = transfer.source;
    Socket* destination = transfer.destination;
    const char* source_name = transfer.source_name;
    const char* destination_name = transfer.destination_name;
    const char* client = transfer.client;
    copied = 0;
    if (source == nullptr || source->failed()) {
        if (size == 0) return TransferEnd::Complete;
        putlog(LOG_WARNINGS | LOG_NETWORK, transfer_texts::kFailed, client);
        return TransferEnd::Failed;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, transfer_texts::kStart, "net_transfer", __LINE__,
               static_cast<long long>(size), source_name, destination_name);
    const auto started = Clock::now();
    char* area = net_work_area();
    // Each write waits until the destination took it: a slow reader holds the source back
    // instead of growing the write queue.
    if (destination) destination->set_blocking(true);
    bool complete = size == 0;
    while (size != 0) {
        int64_t want = size < 0 ? net_blocksize() : std::min<int64_t>(size, net_blocksize());
        int64_t n =
            net_read_piece(*source, destination, area, want, transfer.timeout, transfer.deadline);
        if (n == NET_PIECE_END && size < 0) {
            complete = true;
            break;
        }
        if (n <= 0) {
            read_failed(transfer, n, size);
            break;
        }
        copied += static_cast<uint64_t>(n);
        if (size > 0) size -= n;
        if (transfer.counter) *transfer.counter += static_cast<uint64_t>(n);
        // The piece goes to the destination only: nothing keeps or parses it here.
        if (destination && !destination->failed() && destination->write(area, n) < 0) {
            putlog(LOG_NETWORK, transfer_texts::kSendFailed, wsa_strerror(errno), destination_name);
            destination->set_failed();
            break;
        }
        if (size == 0) {
            complete = true;
        } else if (can_splice(*source, destination, size)) {
            // The first piece went out with the header; the rest never enters user space.
            complete = splice_rest(transfer, size, copied);
            break;
        }
    }
    if (destination && !destination->failed()) destination->flush();
    log_rate(copied, started);
    if (!complete || (destination && destination->failed())) {
        putlog(LOG_WARNINGS | LOG_NETWORK, transfer_texts::kFailed, client);
        return TransferEnd::Failed;
    }
    return TransferEnd::Complete;
}
