// One connected TCP descriptor with read-ahead, write-behind and client-side TLS.
#include "net/socket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "logging/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket_texts.h"
#include "process/threads.h"
#include "runtime/assert.h"
#include "runtime/errors.h"
#include "runtime/options.h"

namespace {

// Queue capacity grows in multiples of kQueueBlock, and an emptied queue keeps at most one block.
// kWouldBlock is raw_read's and raw_send's internal result for "retry after poll", kept apart from
// -1 (error) and 0 (end of stream).
constexpr uint64_t kQueueBlock = 65536;
constexpr int64_t kWouldBlock = -3;
/// Largest queue a small write is appended to so that both leave in one send.
constexpr uint64_t kCoalesceMax = 65536;

// Falls back to 8192 when net_blocksize() is 0 or negative. It is read on each call because the
// block size may be raised while the program runs.
uint64_t block_size() {
    return net_blocksize() > 0 ? static_cast<uint64_t>(net_blocksize()) : 8192;
}

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that a deadline already passed gives poll a zero wait, a quick check, rather
// than a negative one, which would wait without end.
int64_t ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<int64_t>(0, left.count());
}

// One shared client context per verification mode: contexts are costly and thread-safe once
// set up, and SSL_new takes its own reference, so replacing one never disturbs live sessions.
struct TlsContexts {
    // The lock guards both context slots and ca_file together. tls_session_new fills a slot lazily
    // under it, and socket_tls_set_ca_file empties both under it.
    std::mutex lock;
    SSL_CTX* ctx[2] = {nullptr, nullptr};  ///< [0] no verification, [1] verifying
    std::string ca_file;
};

TlsContexts& tls_contexts() {
    static TlsContexts contexts;
    return contexts;
}

// Takes the oldest queued OpenSSL error and then clears the queue, so a later call does not report
// a stale error left over from this failure.
std::string tls_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

SSL_CTX* tls_context_create(bool verify, const std::string& ca_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // Partial writes let SSL_write_ex return after part of the data, and a moving write buffer
    // lets send_bytes retry from data + sent, a different pointer than the first attempt.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Servers that close without close_notify are common; HTTP framing detects short bodies.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // An empty ca_file means the system's default trust store. A load failure frees the
        // context and returns null.
        int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                 : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
        if (ok != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

SSL* tls_session_new(bool verify) {
    TlsContexts& contexts = tls_contexts();
    std::lock_guard guard(contexts.lock);
    SSL_CTX*& ctx = contexts.ctx[verify ? 1 : 0];
    // A failed creation leaves the slot null, so every later session tries to build the context
    // again and logs the error again.
    if (!ctx) ctx = tls_context_create(verify, contexts.ca_file);
    if (!ctx) {
        putlog(LOG_ERRORS | LOG_NETWORK, socket_texts::kTlsContext, tls_error_text().c_str());
        return nullptr;
    }
    return SSL_new(ctx);
}

// The buffer is large enough for either family. The parsed bytes are thrown away; only whether
// parsing succeeded matters.
bool is_ip_address(const std::string& host) {
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

/// Sets what the handshake checks and sends for host; false when verification has no name.
bool tls_set_peer_name(SSL* ssl, const std::string& host, bool verify) {
    bool ip = is_ip_address(host);
    // SNI carries host names only, never addresses (RFC 6066).
    if (!host.empty() && !ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
    // Without verification no name is checked, though SNI was still sent above for host names.
    if (!verify) return true;
    if (host.empty()) {
        putlog(LOG_ERRORS | LOG_NETWORK, "%s", socket_texts::kTlsNoHost);
        return false;
    }
    if (ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace

// Both contexts are dropped so that the next tls_session_new builds them with the new path.
// Sessions already open keep their own reference.
void socket_tls_set_ca_file(const std::string& path) {
    TlsContexts& contexts = tls_contexts();
    std::lock_guard guard(contexts.lock);
    contexts.ca_file = path;
    for (SSL_CTX*& ctx : contexts.ctx) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}

// ---- SocketQueue ----

SocketQueue::~SocketQueue() {
    free(block_);
}

// First tries the free space after end_. Next it slides the live bytes to the front. Only then
// does it grow with realloc to a multiple of kQueueBlock: live 100 and n 70000 give wanted =
// ceil(70100 / 65536) × 65536 = 131072. The returned pointer is valid only until the next reserve,
// and the caller commits what it wrote.
char* SocketQueue::reserve(uint64_t n) {
    if (capacity_ - end_ >= n) return block_ + end_;
    uint64_t live = size();
    if (start_ > 0) {
        if (live) memmove(block_, block_ + start_, live);
        start_ = 0;
        end_ = live;
    }
    if (capacity_ - end_ < n) {
        // Guards the rounding sum live + n + kQueueBlock against wrapping past UINT64_MAX.
        FRELLA_ASSERT(n <= UINT64_MAX - live - kQueueBlock);
        uint64_t wanted = (live + n + kQueueBlock - 1) / kQueueBlock * kQueueBlock;
        void* p = realloc(block_, wanted);
        if (!p) {
            // The connection this buffer serves fails, not the process (as Filebuf growth).
            putlog(LOG_ERRORS, socket_texts::kAllocFailed, static_cast<unsigned long long>(wanted));
            throw std::bad_alloc();
        }
        block_ = static_cast<char*>(p);
        capacity_ = wanted;
    }
    return block_ + end_;
}

void SocketQueue::append(std::string_view bytes) {
    if (bytes.empty()) return;
    memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

void SocketQueue::prepend(std::string_view bytes) {
    if (bytes.empty()) return;
    const uint64_t n = bytes.size();
    // Example: start_ 2, 10 live bytes, n 5. The live bytes move to offset 5 (start_ 5, end_ 15),
    // then start_ drops to 0 and the new bytes fill offsets 0 to 4.
    if (start_ < n) {
        // Make room at the front: reserve leaves capacity for the live bytes plus n.
        uint64_t live = size();
        reserve(n);
        if (live) memmove(block_ + n, block_ + start_, live);
        start_ = n;
        end_ = n + live;
    }
    start_ -= n;
    memcpy(block_ + start_, bytes.data(), n);
}

// n is clamped to what is held. Once the queue is empty, both offsets go back to 0 so that the
// next reserve fills from the front.
void SocketQueue::consume(uint64_t n) {
    start_ += std::min(n, size());
    if (start_ != end_) return;
    start_ = end_ = 0;
    // An empty queue keeps one block for the next read; anything larger goes back.
    if (capacity_ > kQueueBlock) clear();
}

void SocketQueue::clear() {
    free(block_);
    block_ = nullptr;
    capacity_ = start_ = end_ = 0;
}

// ---- Socket ----

Socket::Socket() : timeout_(options().client_pool_timeout) {
    gettimeofday(&start_time_, nullptr);
}

// Delegating first sets the I/O time-out and start time. The descriptor is made non-blocking
// because every wait is made with poll, never inside read or send.
Socket::Socket(int fd) : Socket() {
    fd_ = fd;
    if (fd_ >= 0) set_nonblocking(fd_, true);
}

Socket::~Socket() {
    // Unless the socket failed, the destructor flushes, and that can wait up to io_timeout_ per
    // send. The session is freed before the descriptor is closed.
    if (!failed_) flush();
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    if (auto hook = socket_closed_counters.load()) hook(bytes_in_, bytes_out_);
}

// Reports and then zeroes the counters, so the destructor's final report covers only the bytes
// moved since this call.
void Socket::report_counters() {
    if (auto hook = socket_closed_counters.load()) hook(bytes_in_, bytes_out_);
    bytes_in_ = 0;
    bytes_out_ = 0;
}

int64_t Socket::wait_ms(int timeout) const {
    // -1 means the socket's own io_timeout_; any other negative value becomes 0 (no wait). Seconds
    // become milliseconds: 5 gives 5000.
    return static_cast<int64_t>(timeout == -1 ? io_timeout_ : std::max(timeout, 0)) * 1000;
}

/// Polls for events until timeout_ms passes, repeating after signals. 1 ready (any event but
/// an invalid descriptor), 0 time-out, -1 invalid descriptor or poll failure.
int Socket::wait_ready(short events, int64_t timeout_ms) {
    // The deadline is fixed once, so retries after EINTR never lengthen the total wait. POLLNVAL
    // counts as failure (-1). Any other event without the awaited one returns -2.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd_, events, 0};
        int r = thread_poll(&p, 1, static_cast<int>(std::min<int64_t>(ms_left(deadline), INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) return -1;
        if (r == 0) return 0;
        if (p.revents & events) return 1;
        // Error or hang-up without the awaited event.
        return -2;
    }
}

/// The wait a Read makes before touching the descriptor. 1: go on reading; otherwise the
/// result the Read returns.
int Socket::before_read(int timeout, bool enough_buffered) {
    // Timeout -1, or enough bytes already buffered, skips the wait, and the read then tries the
    // non-blocking descriptor directly.
    if (timeout == -1 || enough_buffered) return 1;
    if (fd_ < 0) {
        failed_ = true;
        return -1;
    }
    // Bytes OpenSSL has already decrypted are invisible to poll, so waiting for POLLIN here could
    // stall while data sits ready.
    if (tls_on_ && SSL_pending(ssl_) > 0) return 1;
    int r = wait_ready(POLLIN, wait_ms(timeout));
    if (r == 0) return 0;
    if (r < 0) {
        failed_ = true;
        return -1;
    }
    return 1;
}

int64_t Socket::raw_read(char* dst, uint64_t room, short& wait_events) {
    room = std::min<uint64_t>(room, INT_MAX);
    if (!tls_on_) {
        for (;;) {
            ssize_t n = ::read(fd_, dst, room);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_events = POLLIN;
                return kWouldBlock;
            }
            return -1;
        }
    }
    size_t got = 0;
    if (SSL_read_ex(ssl_, dst, room, &got) == 1) return static_cast<int64_t>(got);
    // A TLS read may have to write first, for example while the handshake continues, so WANT_WRITE
    // waits for POLLOUT.
    switch (SSL_get_error(ssl_, 0)) {
        case SSL_ERROR_WANT_READ:
            wait_events = POLLIN;
            return kWouldBlock;
        case SSL_ERROR_WANT_WRITE:
            wait_events = POLLOUT;
            return kWouldBlock;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            ERR_clear_error();
            return -1;
    }
}

/// One read of at most room bytes, waiting up to wait_ms for data. >0 bytes, 0 end of stream
/// or time-out, -1 error.
int64_t Socket::read_some(char* dst, uint64_t room, int64_t wait) {
    // Each would-block waits for the events raw_read asked for. A -2 (error or hang-up) loops
    // back, so the next raw_read reports the error or end of stream itself.
    if (fd_ < 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(wait);
    for (;;) {
        short events = 0;
        int64_t n = raw_read(dst, room, events);
        if (n != kWouldBlock) return n;
        int r = wait_ready(events, ms_left(deadline));
        if (r == 0) return 0;
        if (r == -1) return -1;
    }
}

// Appends up to limit bytes to the read queue. It returns before_read's 0 or -1 unchanged, else
// read_some's result.
int64_t Socket::read_ahead(uint64_t limit, int timeout) {
    int w = before_read(timeout, false);
    if (w != 1) return w;
    int64_t n = read_some(read_queue_.reserve(limit), limit, wait_ms(timeout));
    if (n > 0) {
        read_queue_.commit(static_cast<uint64_t>(n));
        bytes_in_ += static_cast<uint64_t>(n);
    }
    return n;
}

int64_t Socket::read(char* buf, int64_t len, int timeout) {
    // A negative len reads one block ahead into the queue and copies nothing to buf.
    if (len < 0) return read_ahead(block_size(), timeout);
    const uint64_t wanted = static_cast<uint64_t>(len);
    // Buffered bytes are served at once: waiting first could strand them behind a time-out.
    int w = before_read(timeout, read_queue_.size() > 0);
    if (w != 1) return w;
    uint64_t delivered = 0;
    if (read_queue_.size() > 0) {
        delivered = std::min(wanted, read_queue_.size());
        memcpy(buf, read_queue_.data(), delivered);
        read_queue_.consume(delivered);
        // scanned_ counts bytes already searched for a newline from the queue's front. Once bytes
        // are consumed that count no longer fits, so it restarts.
        scanned_ = 0;
        if (delivered == wanted) return len;
    }
    // Bytes already in hand are returned at once rather than waiting for more.
    int64_t wait = delivered ? 0 : wait_ms(timeout);
    uint64_t room = wanted - delivered;
    int64_t n;
    // The queue is empty here, since delivered < wanted means it was drained, so a large remainder
    // bypasses it and order is kept.
    if (room >= block_size()) {
        // Large reads go straight to the caller: the read buffer is empty here.
        n = read_some(buf + delivered, room, wait);
        if (n > 0) delivered += static_cast<uint64_t>(n);
    } else {
        // Fills a whole block into the queue, hands over only room bytes and keeps the rest for
        // the next read or get_line. Example: room 90 and 1000 arrived, so 90 are returned and 910
        // stay queued.
        n = read_some(read_queue_.reserve(block_size()), block_size(), wait);
        if (n > 0) {
            read_queue_.commit(static_cast<uint64_t>(n));
            uint64_t take = std::min(room, static_cast<uint64_t>(n));
            memcpy(buf + delivered, read_queue_.data(), take);
            read_queue_.consume(take);
            delivered += take;
        }
    }
    if (n > 0) bytes_in_ += static_cast<uint64_t>(n);
    // With nothing delivered, read_some's 0 (time-out or end) or -1 is returned as it is.
    if (delivered == 0) return n;
    return static_cast<int64_t>(delivered);
}

int64_t Socket::get_line(std::span<char> dst, int timeout, uint64_t max_line) {
    return line_read(dst, timeout, nullptr, max_line);
}

int64_t Socket::get_line_by(std::span<char> dst, Clock::time_point deadline, uint64_t max_line) {
    // The deadline becomes a per-wait timeout in whole seconds rounded up: 1500 ms left gives 2 s.
    // A deadline already passed returns 0, as a time-out does.
    return line_read(dst, 0, &deadline, max_line);
}

// Each pass searches only bytes not yet scanned. Each read-ahead is capped at max_line minus what
// is held, so the queue stays within max_line and SOCKET_LINE_TOO_LONG follows once max_line bytes
// hold no newline.
int64_t Socket::line_read(std::span<char> dst, int timeout, const Clock::time_point* deadline,
                          uint64_t max_line) {
    size_t newline;
    for (;;) {
        std::string_view held = read_queue_.view();
        newline = held.find('\n', std::min<uint64_t>(scanned_, held.size()));
        if (newline != std::string_view::npos) break;
        scanned_ = held.size();
        if (held.size() >= max_line) return SOCKET_LINE_TOO_LONG;
        if (deadline) {
            const int64_t left = ms_left(*deadline);
            if (left <= 0) return 0;
            timeout = static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT_MAX));
        }
        int64_t r = read_ahead(std::min(block_size(), max_line - held.size()), timeout);
        // On time-out, end or error, the partial line stays queued and scanned_ keeps its place
        // for the next call.
        if (r < 1) return r;
    }
    uint64_t line = newline + 1;
    int64_t result = static_cast<int64_t>(line);
    if (!dst.empty()) {
        // The whole line is consumed even when dst is shorter, and the last byte of dst then
        // becomes the NUL. Example: "GET /\r\n" into 4 bytes gives "GET" and returns 4. An empty
        // dst returns the line's length and copies nothing.
        uint64_t n = std::min<uint64_t>(line, dst.size());
        memcpy(dst.data(), read_queue_.data(), n);
        dst[n < dst.size() ? n : n - 1] = '\0';
        result = static_cast<int64_t>(n);
    }
    read_queue_.consume(line);
    scanned_ = 0;
    return result;
}

int64_t Socket::raw_send(const char* data, uint64_t n, short& wait_events) {
    n = std::min<uint64_t>(n, INT_MAX);
    if (!tls_on_) {
        for (;;) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
            ssize_t sent = send(fd_, data, n, MSG_NOSIGNAL);
            if (sent >= 0) return sent;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_events = POLLOUT;
                return kWouldBlock;
            }
            return -1;
        }
    }
    size_t sent = 0;
    if (SSL_write_ex(ssl_, data, n, &sent) == 1) return static_cast<int64_t>(sent);
    switch (SSL_get_error(ssl_, 0)) {
        case SSL_ERROR_WANT_WRITE:
            wait_events = POLLOUT;
            return kWouldBlock;
        case SSL_ERROR_WANT_READ:
            wait_events = POLLIN;
            return kWouldBlock;
        // TLS failures are given an errno: a syscall error with errno 0 becomes EPIPE, and
        // protocol errors become EPROTO.
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (errno == 0) errno = EPIPE;
            return -1;
        default:
            ERR_clear_error();
            errno = EPROTO;
            return -1;
    }
}

/// Sends data: one attempt while the socket does not block, else everything, waiting for the
/// peer up to the I/O time-out.
Socket::SendResult Socket::send_bytes(const char* data, uint64_t n) {
    SendResult result;
    if (fd_ < 0) {
        result.error = EBADF;
        return result;
    }
    auto deadline = Clock::now() + std::chrono::seconds(io_timeout_);
    // With blocking_ false, the loop stops after the first successful send or at EAGAIN. With
    // blocking_ true, it runs until all is sent or io_timeout_ since the start has passed. A -2
    // from wait_ready retries, so raw_send reports the real error.
    while (result.sent < n) {
        short events = 0;
        int64_t r = raw_send(data + result.sent, n - result.sent, events);
        if (r > 0) {
            result.sent += static_cast<uint64_t>(r);
            if (!blocking_) break;
            continue;
        }
        if (r != kWouldBlock) {
            result.error = errno ? errno : EIO;
            break;
        }
        if (!blocking_) {
            result.error = EAGAIN;
            break;
        }
        int w = wait_ready(events, ms_left(deadline));
        if (w == 0) result.error = ETIMEDOUT;
        if (w == -1) result.error = EBADF;
        if (w == 0 || w == -1) break;
    }
    return result;
}

void Socket::note_write_error(bool queued, int error) {
    if (queued)
        putlog(LOG_ERRORS | LOG_NETWORK, socket_texts::kWrite1, wsa_strerror(error));
    else
        putlog(LOG_ERRORS | LOG_NETWORK, socket_texts::kWrite2, wsa_strerror(error));
    // The peer is gone or will not read: nothing more can be sent.
    if (error == EPIPE || error == ECONNRESET || error == ETIMEDOUT || error == EBADF)
        failed_ = true;
}

/// Step one of every Write: send what is queued. Bytes sent, or -1 on a failure other than a
/// full kernel buffer.
int64_t Socket::write_queued() {
    // While frozen_ is set, queued bytes are held back. EAGAIN switches the socket to blocking
    // sends, and a partial count is still returned.
    if (write_queue_.size() == 0 || frozen_) return 0;
    SendResult r = send_bytes(write_queue_.data(), write_queue_.size());
    bytes_out_ += r.sent;
    write_queue_.consume(r.sent);
    if (r.error == EAGAIN) {
        blocking_ = true;  // the next Write or Flush waits for the peer to take it
    } else if (r.error) {
        note_write_error(true, r.error);
        return -1;
    }
    return static_cast<int64_t>(r.sent);
}

// Returns how many of buf's bytes left now; the rest are queued, and -1 comes only from real
// errors.
int64_t Socket::write(const char* buf, int64_t len) {
    // A small piece behind queued bytes (a body behind its header) leaves in the same send.
    if (len > 0 && !frozen_ && write_queue_.size() > 0 &&
        write_queue_.size() + static_cast<uint64_t>(len) <= kCoalesceMax) {
        write_queue_.append(std::string_view(buf, static_cast<size_t>(len)));
        if (write_queued() < 0) return -1;
        // In the coalescing branch, buf's bytes sit at the queue's tail, so they left only if less
        // than len remains queued. Example: 100 queued plus 50, with 120 sent, leaves 30, so 20 of
        // buf left.
        return write_queue_.size() >= static_cast<uint64_t>(len)
                   ? 0
                   : len - static_cast<int64_t>(write_queue_.size());
    }
    int64_t queued_sent = write_queued();
    if (queued_sent < 0) return -1;
    // write(nullptr, -1) only pushes the queue; flush relies on this.
    if (len < 0) return queued_sent;
    const uint64_t n = static_cast<uint64_t>(len);
    uint64_t sent = 0;
    // A direct send happens only with the queue empty, so new bytes never overtake queued ones.
    if (write_queue_.size() == 0 && !frozen_ && n > 0) {
        SendResult r = send_bytes(buf, n);
        sent = r.sent;
        if (r.error == EAGAIN) {
            blocking_ = true;
        } else if (r.error) {
            bytes_out_ += sent;
            note_write_error(false, r.error);
            return -1;
        }
    }
    if (sent < n) write_queue_.append(std::string_view(buf + sent, n - sent));
    bytes_out_ += sent;
    return static_cast<int64_t>(sent);
}

int64_t Socket::put_sock(const char* format, ...) {
    thread_local std::unique_ptr<char[]> area(new char[SOCKET_PUTSOCK_MAX + 1]);
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length the output would have had, so longer output is cut to
    // SOCKET_PUTSOCK_MAX bytes by the min below. No-delay is turned on so that the short text
    // leaves at once.
    int n = vsnprintf(area.get(), SOCKET_PUTSOCK_MAX + 1, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    nodelay_on();
    return write(area.get(), std::min<int64_t>(n, SOCKET_PUTSOCK_MAX));
}

int64_t Socket::write_filebuf(const Filebuf& buffer) {
    // Flushes so that the whole buffer has left, or failed, before the call returns.
    int64_t r = write(buffer.view());
    flush();
    return r;
}

void Socket::flush() {
    frozen_ = false;
    // Sends with waits until the queue empties or a write fails. The queue is then cleared either
    // way, so bytes left after a failure are dropped, and blocking_ stays on.
    if (!failed_) {
        blocking_ = true;
        nodelay_on();
        int64_t r = 0;
        while (write_queue_.size() > 0 && r != -1) r = write(nullptr, -1);
    }
    write_queue_.clear();
}

void Socket::skip(uint64_t n) {
    read_queue_.consume(n);
    scanned_ = 0;
}

uint64_t Socket::push_front(std::string_view bytes) {
    // Returns how many bytes were held before, so the caller knows where its prepended bytes end.
    uint64_t previous = read_queue_.size();
    read_queue_.prepend(bytes);
    scanned_ = 0;
    return previous;
}

void Socket::nodelay_on() {
    // The proxy's sockets start with no-delay on (listeners and outgoing connections set it);
    // this makes sure once, not on every flush.
    if (nodelay_ || fd_ < 0) return;
    set_nodelay(fd_);
    nodelay_ = true;
}

int64_t Socket::read_now(char* buf, int64_t len) {
    // Never waits: queued bytes come through read with timeout -1. An empty kernel buffer gives
    // SOCKET_WOULD_BLOCK rather than a wait.
    if (read_queue_.size() > 0 || len <= 0) return read(buf, len, -1);
    if (fd_ < 0 || failed_) return -1;
    short events = 0;
    int64_t n = raw_read(buf, static_cast<uint64_t>(len), events);
    if (n == kWouldBlock) return SOCKET_WOULD_BLOCK;
    if (n > 0) bytes_in_ += static_cast<uint64_t>(n);
    return n;
}

int Socket::set_blocking(bool on) {
    // Changes only how send_bytes behaves; the descriptor's O_NONBLOCK flag stays set.
    blocking_ = on;
    return 0;
}

void Socket::clear(int which) {
    // 0 clears the read queue; any other value clears the write queue.
    if (which == 0) {
        read_queue_.clear();
        scanned_ = 0;
    } else {
        write_queue_.clear();
    }
}

bool Socket::handshake(SSL* ssl, std::string_view host) {
    // One io_timeout_ deadline covers the whole handshake, however many rounds of waiting it
    // takes.
    auto deadline = Clock::now() + std::chrono::seconds(io_timeout_);
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1) return true;
        int error = SSL_get_error(ssl, r);
        short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            int w = wait_ready(events, ms_left(deadline));
            if (w == 1 || w == -2) continue;  // an error shows in the next SSL_connect
            putlog(LOG_ERRORS | LOG_NETWORK, socket_texts::kTlsHandshake, std::string(host).c_str(),
                   socket_texts::kTlsTimeout);
            return false;
        }
        // The certificate's verify result is checked first, so a rejected certificate is logged
        // with its own reason rather than a generic OpenSSL error.
        long verify = SSL_get_verify_result(ssl);
        std::string why =
            verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tls_error_text();
        putlog(LOG_ERRORS | LOG_NETWORK, socket_texts::kTlsHandshake, std::string(host).c_str(),
               why.c_str());
        return false;
    }
}

bool Socket::encrypt(int mode, std::string_view host) {
    // Only mode 1 is accepted. The call fails when the socket is already encrypted or has no
    // descriptor.
    if (mode != 1 || fd_ < 0 || tls_on_) return false;
    bool verify = tls_verify.load();
    SSL* ssl = tls_session_new(verify);
    if (!ssl) return false;
    // An IPv6 literal is checked against the certificate without its URL brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string name(host);
    // The comma operator sets client mode only after the peer name is set, and the handshake
    // decides the result. On any failure the session is freed and the socket stays plain.
    if (SSL_set_fd(ssl, fd_) != 1 || !tls_set_peer_name(ssl, name, verify) ||
        (SSL_set_connect_state(ssl), !handshake(ssl, host))) {
        SSL_free(ssl);
        ERR_clear_error();
        return false;
    }
    // The session is stored only after success. From then on, raw_read and raw_send go through it.
    ssl_ = ssl;
    tls_on_ = true;
    return true;
}
