// HTTP protocol handler: reading message bodies by length, chunk by chunk or until the source
// closes, for relaying, buffering and discarding.
#pragma once

#include <functional>

#include <cstdint>
#include <string>

struct ClientConnection;
struct MessageDeadline;
class Filebuf;

/// How the body of one side's message is delimited.
enum class BodyFraming { None, Sized, Chunked, UntilClose };
/// The framing of the request (side 0) or the response (side 1); the length for Sized.
BodyFraming body_framing(const ClientConnection& connection, int side, uint64_t& length);

/// Reads the body of one side's message piece by piece, chunk framing removed.
class BodySource {
public:
    BodySource(ClientConnection& connection, int side);
    /// Reads the next piece (at most want bytes) into area: the bytes read, 0 once the whole
    /// body was read, -1 when it did not arrive whole (a close, a time-out, a bad chunk).
    int64_t next(char* area, int64_t want);
    BodyFraming framing() const { return framing_; }
    /// Bytes still to come of a sized body, or of the current chunk.
    uint64_t left() const { return left_; }
    /// Trailer lines after the last chunk, each with its line end.
    const std::string& trailers() const { return trailers_; }

private:
    int64_t next_chunk();
    bool read_trailers();
    /// Seconds a framing line may be waited for: the transfer time-out cut to the message's
    /// time limit; 0 (logged) once that has passed.
    int line_wait();
    void late();
    void late_if_passed();

    ClientConnection& connection_;
    int side_;
    const MessageDeadline* deadline_ = nullptr;  ///< the whole message's time limit
    BodyFraming framing_;
    uint64_t left_ = 0;
    bool started_ = false;
    bool done_ = false;
    std::string trailers_;
};

enum class FillResult { Complete, Overflow, Failed };
/// Reads the rest of the body into buffer while it stays within limit bytes; each piece, once
/// added, is handed to `piece` when one is given (a cache keeping the body as it arrives).
FillResult body_fill(BodySource& source, Filebuf& buffer, uint64_t limit,
                     const std::function<void(std::string_view)>& piece = {});
/// Relays the rest of the body to the other side: chunked again when rechunk is set, else as
/// plain bytes. The bytes relayed, or -1 when the body did not arrive whole.
int64_t body_relay(ClientConnection& connection, BodySource& source, int side, bool rechunk);

/// Reads one chunk-size line from the side's socket: the size, or -1 for a line that is not a
/// chunk size, too long, or not there in time.
int64_t next_chunksize(ClientConnection& connection, int side);
/// Copies the body of the side's message (the request for side 0, the response for side 1) to
/// the other side with the message's framing. The bytes of body copied, or -1 when the body
/// did not arrive whole (CONN_TRANSFER_FAILED is then set).
int64_t http_transfer(ClientConnection& connection, int side);
/// Reads and drops the body of the side's message; false when it did not arrive whole.
bool http_transfer_discard(ClientConnection& connection, int side);
/// Whether the client's request body ran out of time: its time limit (the general settings'
/// response_timeout and response_rate, counted from when the body was first read) has passed.
bool request_body_late(const ClientConnection& connection);
/// Waits for the server's answer to a request sent with "Expect: 100-continue": 1 when a
/// 100 (Continue) came, 0 when nothing came in time (the body is sent anyway), -1 when a
/// final response came instead (left in `block`, the body is not sent), -2 when the server
/// closed.
int handle_expect_and_continue(ClientConnection& connection, std::string& block);
