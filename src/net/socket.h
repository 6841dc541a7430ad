// One connected TCP descriptor with read-ahead, write-behind and client-side TLS.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class Filebuf;
typedef struct ssl_st SSL;

/// Default seconds a write, flush or handshake may wait for the peer.
inline constexpr int SOCKET_IO_TIMEOUT = 60;
/// Default bound of one line read by GetLine, newline included.
inline constexpr uint64_t SOCKET_LINE_MAX = 65536;
/// GetLine result: no newline within the bound.
inline constexpr int64_t SOCKET_LINE_TOO_LONG = -2;
/// ReadNow result: nothing to read yet.
inline constexpr int64_t SOCKET_WOULD_BLOCK = -4;
/// Longest text one PutSock writes.
inline constexpr size_t SOCKET_PUTSOCK_MAX = 8191;

/// Verify servers' certificates and host names (a general setting; on by default).
inline std::atomic<bool> tls_verify{true};
/// Told each socket's byte counters when it is destroyed (the performance log and the
/// statistics install it at start-up); none by default.
inline std::atomic<void (*)(uint64_t bytes_in, uint64_t bytes_out)> socket_closed_counters{nullptr};
/// Trust servers signed by the CAs in path instead of the system store ("" restores the store).
/// Sessions started afterwards use it.
void socket_tls_set_ca_file(const std::string& path);

/// A byte queue consumed from the front: consuming moves an offset, and the live bytes are moved
/// to the front only when the end runs out of room. Capacity grows in 64 KiB steps.
class SocketQueue {
public:
    SocketQueue() = default;
    SocketQueue(const SocketQueue&) = delete;
    SocketQueue& operator=(const SocketQueue&) = delete;
    ~SocketQueue();

    uint64_t size() const { return end_ - start_; }
    uint64_t capacity() const { return capacity_; }
    const char* data() const { return block_ + start_; }
    std::string_view view() const { return {block_ ? data() : "", size()}; }
    /// Room for n more bytes at the end; write there, then commit what was written.
    char* reserve(uint64_t n);
    void commit(uint64_t n) { end_ += n; }
    void append(std::string_view bytes);
    void prepend(std::string_view bytes);
    void consume(uint64_t n);
    /// Empties the queue and frees its block.
    void clear();

private:
    char* block_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
};

/// Not synchronised: one thread uses a Socket at a time. The descriptor is kept non-blocking;
/// every wait is a poll against a deadline.
class Socket {
public:
    Socket();
    /// Takes ownership of fd and makes it non-blocking.
    explicit Socket(int fd);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    /// Flushes (unless failed), closes, and hands the counters to socket_closed_counters.
    ~Socket();

    /// Reads up to len bytes into buf; len -1 reads ahead into the read buffer only. timeout in
    /// seconds waits for readability first (-1: no first wait, but a read that finds nothing waits
    /// up to the I/O time-out). Returns bytes, 0 (time-out or end of stream) or -1.
    int64_t read(char* buf, int64_t len, int timeout = -1);
    /// Reads what is there without waiting: bytes, 0 at end of stream, -1 on error, or
    /// SOCKET_WOULD_BLOCK when nothing has arrived.
    int64_t read_now(char* buf, int64_t len);
    /// Reads one line (through its newline) and copies at most dst.size() bytes of it,
    /// NUL-terminated (a line of dst.size() bytes or more yields dst.size() - 1). Returns the
    /// bytes copied (the line's length when dst is empty), 0 or -1 as Read, or
    /// SOCKET_LINE_TOO_LONG when max_line bytes hold no newline; the read buffer never grows
    /// past max_line while looking.
    int64_t get_line(std::span<char> dst, int timeout = -1, uint64_t max_line = SOCKET_LINE_MAX);
    /// get_line with one deadline for the whole line: each read waits only what is left of it
    /// (0, a time-out, once it has passed), so a peer that sends a byte now and then cannot
    /// stretch the wait.
    int64_t get_line_by(std::span<char> dst, std::chrono::steady_clock::time_point deadline,
                        uint64_t max_line = SOCKET_LINE_MAX);
    /// Sends queued data, then buf; what the kernel does not take is queued. len -1 only sends
    /// queued data. Returns the bytes of buf sent now, 0 (queued) or -1.
    int64_t write(const char* buf, int64_t len);
    int64_t write(std::string_view data) {
        return write(data.data(), static_cast<int64_t>(data.size()));
    }
    /// printf-style Write (cut to SOCKET_PUTSOCK_MAX characters) with TCP_NODELAY on.
    int64_t put_sock(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /// Write of the whole buffer, then Flush.
    int64_t write_filebuf(const Filebuf& buffer);
    /// Unfreezes and sends everything queued (waiting up to the I/O time-out); unsent data is
    /// dropped.
    void flush();
    /// Puts bytes back in front of the read buffer; returns the previous read length.
    uint64_t push_front(std::string_view bytes);
    /// Drops n bytes (at most read_length()) from the front of the read buffer: what a caller
    /// parsed in place through read_buffer().
    void skip(uint64_t n);
    void freeze(bool on) { frozen_ = on; }
    /// on: sends wait for the peer (up to the I/O time-out) until all is taken; off: a full
    /// kernel buffer queues the rest. The descriptor itself stays non-blocking. Returns 0.
    int set_blocking(bool on);
    /// Discards the read buffer (which 0) or the write buffer (which 1) and frees its block.
    void clear(int which);
    void set_timeout(int t) { timeout_ = t; }
    int timeout() const { return timeout_; }
    void set_io_timeout(int seconds) { io_timeout_ = seconds; }
    int io_timeout() const { return io_timeout_; }

    /// mode 1: TLS client on the descriptor, verifying the certificate for host (unless
    /// tls_verify is off) and sending it as SNI. False (and plain) for any other mode or failure.
    bool encrypt(int mode, std::string_view host = {});

    int fd() const { return fd_; }
    /// Counts bytes moved past the buffers (spliced) in the socket's totals.
    void count_moved(uint64_t in, uint64_t out) {
        bytes_in_ += in;
        bytes_out_ += out;
    }
    /// Hands the byte counters so far to socket_closed_counters and counts again from 0: a
    /// connection kept for reuse is counted as it is used, not only when it closes.
    void report_counters();
    bool failed() const { return failed_; }
    void set_failed() { failed_ = true; }
    bool frozen() const { return frozen_; }
    bool tls_on() const { return tls_on_; }
    uint64_t bytes_in() const { return bytes_in_; }
    uint64_t bytes_out() const { return bytes_out_; }
    uint64_t read_length() const { return read_queue_.size(); }
    uint64_t write_length() const { return write_queue_.size(); }
    /// Bytes read ahead and not yet consumed.
    std::string_view read_buffer() const { return read_queue_.view(); }
    const timeval& start_time() const { return start_time_; }

private:
    struct SendResult {
        uint64_t sent = 0;
        int error = 0;  ///< 0, EAGAIN (nothing taken, not waiting), ETIMEDOUT or the errno
    };

    int wait_ready(short events, int64_t timeout_ms);
    int before_read(int timeout, bool enough_buffered);
    int64_t read_some(char* dst, uint64_t room, int64_t wait_ms);
    int64_t read_ahead(uint64_t limit, int timeout);
    /// get_line's work: timeout for every read, or what is left before deadline when given.
    int64_t line_read(std::span<char> dst, int timeout,
                      const std::chrono::steady_clock::time_point* deadline, uint64_t max_line);
    int64_t raw_read(char* dst, uint64_t room, short& wait_events);
    int64_t raw_send(const char* data, uint64_t n, short& wait_events);
    SendResult send_bytes(const char* data, uint64_t n);
    int64_t write_queued();
    void note_write_error(bool queued, int error);
    int64_t wait_ms(int timeout) const;
    bool handshake(SSL* ssl, std::string_view host);
    void nodelay_on();

    bool tls_on_ = false;
    SocketQueue read_queue_;
    SocketQueue write_queue_;
    uint64_t scanned_ = 0;  ///< bytes at the read buffer's front already searched for a newline
    SSL* ssl_ = nullptr;
    int timeout_;
    int io_timeout_ = SOCKET_IO_TIMEOUT;
    timeval start_time_{};
    int fd_ = -1;
    uint64_t bytes_in_ = 0;
    uint64_t bytes_out_ = 0;
    bool frozen_ = false;
    bool failed_ = false;
    bool blocking_ = false;  ///< sends wait for the peer instead of queueing
    bool nodelay_ = false;   ///< TCP_NODELAY known to be on
};
