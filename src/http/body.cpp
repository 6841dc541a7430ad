// HTTP protocol handler: reading message bodies by length, chunk by chunk or until the source
// closes, for relaying, buffering and discarding.
#include "http/body.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "http/body_texts.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "runtime/options.h"

namespace {

/// Longest chunk-size line, extensions included.
constexpr uint64_t kChunkLineMax = 1024;
/// Hexadecimal digits of the largest chunk size taken (below 2^60).
constexpr int kChunkDigitsMax = 15;
/// Room before a piece for its chunk-size line and after it for the CRLF.
constexpr int64_t kFrameRoom = 32;

Socket* side_socket(ClientConnection& connection, int side) {
    return side == SIDE_SERVER ? connection.server.get() : connection.client.get();
}

Socket* other_socket(ClientConnection& connection, int side) {
    if (side == SIDE_SERVER)
        return (connection.txn.flags & CONN_CLIENT_DONE) ? nullptr : connection.client.get();
    return connection.server.get();
}

const char* source_name(const ClientConnection& connection, int side) {
    if (side == SIDE_CLIENT) return connection.ip.c_str();
    return connection.txn.request && !connection.txn.request->host.empty()
               ? connection.txn.request->host.c_str()
               : "server";
}

/// The time limit of the client's request body, started when the body is first read: the
/// upload runs against one limit that the bytes arriving push back, like an answer, so a
/// client that trickles within every per-read time-out still cannot hold a worker for ever.
const MessageDeadline* request_deadline(ClientConnection& connection) {
    MessageDeadline& deadline = connection.txn.request_deadline;
    if (!deadline.running() && connection.client)
        deadline.start(*connection.client, connection.settings.response_timeout,
                       connection.settings.response_rate);
    return &deadline;
}

void mark_failed(ClientConnection& connection) {
    connection.txn.flags |= CONN_TRANSFER_FAILED;
    connection.keepalive_client = false;
    connection.keepalive_server = false;
}

/// Copies a plain body from one socket of the connection to the other (side SIDE_SERVER from
/// the server to the client). The bytes copied, or -1 when the body did not arrive whole
/// (CONN_TRANSFER_FAILED is then set and both keep-alives are cleared).
int64_t connection_transfer(ClientConnection& connection, int side, int64_t size) {
    Transfer transfer;
    transfer.source = side == SIDE_SERVER ? connection.server.get() : connection.client.get();
    transfer.destination = other_socket(connection, side);
    transfer.timeout = connection.timeout;
    transfer.client = connection.ip.c_str();
    transfer.source_name = source_name(connection, side);
    transfer.destination_name =
        source_name(connection, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    if (side == SIDE_SERVER) {
        transfer.counter = &connection.txn.bytes;
        transfer.deadline = &connection.txn.response_deadline;
    } else {
        transfer.deadline = request_deadline(connection);
        transfer.request_body = true;
    }
    uint64_t copied = 0;
    if (net_transfer(transfer, size, copied) == TransferEnd::Failed) {
        mark_failed(connection);
        return -1;
    }
    return static_cast<int64_t>(copied);
}

/// The calling thread's area for framed pieces: BLOCKSIZE bytes with room around them.
char* frame_area() {
    thread_local std::vector<char> area;
    auto wanted = static_cast<size_t>(net_blocksize() + 2 * kFrameRoom);
    if (area.size() != wanted) area.assign(wanted, '\0');
    return area.data();
}

// A quoted string at the start of text (RFC 9110 5.6.4): its length, or 0 when it is none.
size_t quoted_string_length(std::string_view text) {
    if (text.empty() || text[0] != '"') return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (++i == text.size()) return 0;
            c = static_cast<unsigned char>(text[i]);
        }
        if (c != '\t' && header_strings::is_control(c)) return 0;
    }
    return 0;
}

// Chunk extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ) BWS.
// They are not passed on, but a line the proxy reads loosely could hide what follows it.
bool valid_chunk_extensions(std::string_view rest) {
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < rest.size() && header_strings::is_blank(rest[i])) ++i;
    };
    auto token_length = [&] {
        size_t start = i;
        while (i < rest.size() && header_strings::is_token_char(rest[i])) ++i;
        return i - start;
    };
    for (;;) {
        skip_blanks();
        if (i == rest.size()) return true;
        if (rest[i] != ';') return false;
        ++i;
        skip_blanks();
        if (token_length() == 0) return false;
        skip_blanks();
        if (i == rest.size() || rest[i] != '=') continue;
        ++i;
        skip_blanks();
        size_t quoted = quoted_string_length(rest.substr(i));
        i += quoted;
        if (quoted == 0 && token_length() == 0) return false;
    }
}

// Strict chunk-size line: hexadecimal digits, valid extensions, then LF or CR LF.
int64_t parse_chunk_size(std::string_view line) {
    if (line.empty() || line.back() != '\n') return -1;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int64_t size = 0;
    size_t i = 0;
    for (; i < line.size() && header_strings::hex_value(line[i]) >= 0; ++i) {
        if (i >= static_cast<size_t>(kChunkDigitsMax)) return -1;
        size = size * 16 + header_strings::hex_value(line[i]);
    }
    if (i == 0) return -1;
    return valid_chunk_extensions(line.substr(i)) ? size : -1;
}

}  // namespace

BodyFraming body_framing(const ClientConnection& connection, int side, uint64_t& length) {
    length = 0;
    const HttpHeader* header =
        side == SIDE_CLIENT ? connection.txn.request.get() : connection.txn.response.get();
    if (header == nullptr) return BodyFraming::None;
    if (side == SIDE_SERVER) {
        int status = header->status;
        if ((connection.txn.flags & CONN_HEAD) || (status >= 100 && status < 200) ||
            status == 204 || status == 304)
            return BodyFraming::None;
    }
    if (header->chunked) return BodyFraming::Chunked;
    if (header->flags & HEADER_FLAG_LENGTH) {
        length = header->content_length;
        return length > 0 ? BodyFraming::Sized : BodyFraming::None;
    }
    return side == SIDE_SERVER ? BodyFraming::UntilClose : BodyFraming::None;
}

namespace {

int64_t read_chunk_size(ClientConnection& connection, int side, int timeout) {
    Socket* source = side_socket(connection, side);
    if (source == nullptr || source->failed()) return -1;
    // One byte more than the longest line: a line that fills the area did not fit and is
    // refused, never read as the part that fitted.
    std::array<char, kChunkLineMax + 1> line{};
    int64_t n = source->get_line(line, timeout, kChunkLineMax);
    if (n <= 0 && n != SOCKET_LINE_TOO_LONG) return -1;
    int64_t size = n > 0 && static_cast<size_t>(n) < line.size()
                       ? parse_chunk_size(std::string_view(line.data(), static_cast<size_t>(n)))
                       : -1;
    if (size < 0)
        putlog(LOG_WARNINGS | LOG_NETWORK, body_texts::kBadChunk, connection.ip.c_str(),
               source_name(connection, side));
    return size;
}

}  // namespace

int64_t next_chunksize(ClientConnection& connection, int side) {
    return read_chunk_size(connection, side, connection.timeout);
}

BodySource::BodySource(ClientConnection& connection, int side)
    : connection_(connection), side_(side) {
    framing_ = body_framing(connection, side, left_);
    done_ = framing_ == BodyFraming::None;
    if (side == SIDE_SERVER)
        deadline_ = &connection.txn.response_deadline;
    else if (!done_)
        deadline_ = request_deadline(connection);
}

int BodySource::line_wait() {
    Socket* source = side_socket(connection_, side_);
    if (deadline_ == nullptr || source == nullptr) return connection_.timeout;
    int wait = deadline_->cap(*source, connection_.timeout);
    if (wait == 0) late();
    return wait;
}

// A line read that waited until the time limit ran out reports it.
void BodySource::late_if_passed() {
    Socket* source = side_socket(connection_, side_);
    if (deadline_ && source && deadline_->ms_left(*source) == 0) late();
}

void BodySource::late() {
    if (side_ == SIDE_CLIENT)
        putlog(LOG_WARNINGS | LOG_NETWORK, body_texts::kRequestLate, connection_.ip.c_str(),
               source_name(connection_, side_));
    else
        putlog(LOG_WARNINGS | LOG_NETWORK, body_texts::kLate, connection_.ip.c_str(),
               source_name(connection_, side_));
}

// Ends the chunk before (its line end must follow at once) and reads the next size. Framing
// that is already read ahead is parsed where it lies: with small chunks, copying each line out
// cost more than the chunk itself.
int64_t BodySource::next_chunk() {
    Socket* source = side_socket(connection_, side_);
    if (started_) {
        std::string_view held = source->read_buffer();
        if (held.size() >= 2 && held[0] == '\r' && held[1] == '\n') {
            source->skip(2);
        } else if (!held.empty() && held[0] == '\n') {
            source->skip(1);
        } else if (held.size() >= 2 || (!held.empty() && held[0] != '\r')) {
            return -1;
        } else {
            int wait = line_wait();
            if (wait == 0) return -1;
            std::array<char, 8> end{};
            int64_t n = source->get_line(end, wait, 4);
            if (n <= 0) late_if_passed();
            if (n <= 0 || !(end[0] == '\n' || (end[0] == '\r' && end[1] == '\n'))) return -1;
        }
    }
    started_ = true;
    std::string_view held = source->read_buffer();
    std::size_t newline = held.substr(0, kChunkLineMax).find('\n');
    if (newline == std::string_view::npos && held.size() < kChunkLineMax) {
        int wait = line_wait();
        if (wait == 0) return -1;
        int64_t size = read_chunk_size(connection_, side_, wait);
        if (size < 0) late_if_passed();
        return size;
    }
    int64_t size =
        newline == std::string_view::npos ? -1 : parse_chunk_size(held.substr(0, newline + 1));
    if (size < 0) {
        putlog(LOG_WARNINGS | LOG_NETWORK, body_texts::kBadChunk, connection_.ip.c_str(),
               source_name(connection_, side_));
        return -1;
    }
    source->skip(newline + 1);
    return size;
}

// Reads the trailer section up to its empty line. Only valid fields that neither frame, route
// nor check the message are kept, rewritten; a line that is no valid field, or does not fit,
// fails the body.
bool BodySource::read_trailers() {
    Socket* source = side_socket(connection_, side_);
    constexpr uint64_t kLineMax = HTTP_HEADER_LINE_MAX + 2;  // the text and its CR LF
    std::vector<char> line(kLineMax + 1);
    uint64_t section = 0;
    for (;;) {
        int wait = line_wait();
        if (wait == 0) return false;
        int64_t n = source->get_line(line, wait, kLineMax);
        if (n <= 0 && n != SOCKET_LINE_TOO_LONG) {
            late_if_passed();
            return false;
        }
        // A full area holds part of a line: a failure, never a line.
        bool valid = n > 0 && static_cast<uint64_t>(n) < line.size();
        section += valid ? static_cast<uint64_t>(n) : 0;
        if (valid && section <= HTTP_HEADER_BLOCK_MAX) {
            std::string_view text(line.data(), static_cast<size_t>(n) - 1);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (text.empty()) return true;
            if (http_trailer_line(text, trailers_) == HeaderError::None) continue;
        }
        putlog(LOG_WARNINGS | LOG_NETWORK, body_texts::kBadTrailer, connection_.ip.c_str(),
               source_name(connection_, side_));
        return false;
    }
}

int64_t BodySource::next(char* area, int64_t want) {
    if (done_) return 0;
    // A stored copy delivered in place of the server's answer is read from the cache.
    if (side_ == SIDE_SERVER && connection_.txn.stored) {
        if (framing_ == BodyFraming::Sized) want = std::min<int64_t>(want, left_);
        const int64_t n = want > 0 ? connection_.txn.stored->next(area, want) : 0;
        if (n > 0 && framing_ == BodyFraming::Sized) left_ -= static_cast<uint64_t>(n);
        // A copy shorter than its header says was cut short.
        if (n == 0 && framing_ == BodyFraming::Sized && left_ > 0) return -1;
        if (n == 0 || (framing_ == BodyFraming::Sized && left_ == 0)) done_ = true;
        return n;
    }
    Socket* source = side_socket(connection_, side_);
    if (source == nullptr || source->failed()) return -1;
    // A declared size is never read as "until close"; the parser refuses such lengths.
    if (framing_ == BodyFraming::Sized && left_ > static_cast<uint64_t>(INT64_MAX)) return -1;
    if (framing_ == BodyFraming::Chunked && left_ == 0) {
        int64_t size = next_chunk();
        if (size < 0) return -1;
        if (size == 0) {
            if (!read_trailers()) return -1;
            done_ = true;
            return 0;
        }
        left_ = static_cast<uint64_t>(size);
    }
    if (framing_ != BodyFraming::UntilClose) want = std::min<int64_t>(want, left_);
    int64_t n = net_read_piece(*source, other_socket(connection_, side_), area, want,
                               connection_.timeout, deadline_);
    if (n == NET_PIECE_END && framing_ == BodyFraming::UntilClose) {
        done_ = true;
        return 0;
    }
    if (n <= 0) {
        if (n == NET_PIECE_LATE) late();
        if (n != NET_PIECE_SILENT && n != NET_PIECE_PEER_GONE && n != NET_PIECE_LATE)
            source->set_failed();
        return -1;
    }
    if (framing_ != BodyFraming::UntilClose) left_ -= static_cast<uint64_t>(n);
    if (framing_ == BodyFraming::Sized && left_ == 0) done_ = true;
    return n;
}

namespace {

/// The debug line of a body read whole into a buffer: its bytes, time and rate.
void fill_rate_log(uint64_t bytes, std::chrono::steady_clock::time_point started) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    const double elapsed = ms < 1 ? 0.0001 : static_cast<double>(ms);
    putlog(LOG_DEBUG | LOG_NETWORK, body_texts::kFillRate, "net_filebuf_read",
           static_cast<unsigned long long>(bytes), static_cast<long long>(ms),
           static_cast<double>(bytes) / elapsed);
}

}  // namespace

FillResult body_fill(BodySource& source, Filebuf& buffer, uint64_t limit,
                     const std::function<void(std::string_view)>& piece) {
    // The clock is read only for the debug log's rate line.
    const bool timed = (options().loglevel & LOG_DEBUG) != 0;
    const auto started =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const uint64_t before = buffer.size();
    for (;;) {
        uint64_t held = buffer.size();
        if (held >= limit) return FillResult::Overflow;
        int64_t want = std::min<int64_t>(net_blocksize(), static_cast<int64_t>(limit - held));
        // Pieces land in the block's spare room, which grows by half at a time, not per piece.
        int64_t n = source.next(buffer.reserve_tail(static_cast<uint64_t>(want)), want);
        if (n == 0) {
            if (timed) fill_rate_log(buffer.size() - before, started);
            return FillResult::Complete;
        }
        if (n < 0) return FillResult::Failed;
        buffer.commit(static_cast<uint64_t>(n));
        if (piece) piece(buffer.view().substr(held));
    }
}

int64_t body_relay(ClientConnection& connection, BodySource& source, int side, bool rechunk) {
    if (source.framing() == BodyFraming::Sized || source.framing() == BodyFraming::UntilClose) {
        // -1 means "until the source closes": a declared size never becomes it.
        if (source.framing() == BodyFraming::Sized &&
            source.left() > static_cast<uint64_t>(INT64_MAX)) {
            mark_failed(connection);
            return -1;
        }
        int64_t size =
            source.framing() == BodyFraming::Sized ? static_cast<int64_t>(source.left()) : -1;
        return connection_transfer(connection, side, size);
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, body_texts::kChunkedStart, "http_transfer", __LINE__);
    Socket* destination = other_socket(connection, side);
    Socket* origin = side_socket(connection, side);
    if (destination) destination->set_blocking(true);
    char* area = frame_area();
    int64_t total = 0;
    for (;;) {
        int64_t n = source.next(area + kFrameRoom, net_blocksize());
        if (n < 0) {
            if (destination) destination->freeze(false);
            mark_failed(connection);
            return -1;
        }
        // While more of the body is already read ahead, pieces queue and leave together: small
        // chunks cost one send per block instead of one each. What is queued goes out before
        // the next wait for the source, so nothing is held back.
        if (destination && !destination->failed()) {
            const bool more = n > 0 && origin && origin->read_length() > 0 &&
                              destination->write_length() < static_cast<uint64_t>(net_blocksize());
            destination->freeze(more);
        }
        if (destination == nullptr || destination->failed()) {
            if (n == 0) break;
            total += n;
            continue;
        }
        int64_t written = 0;
        if (n == 0) {
            if (rechunk) {
                std::string last = "0\r\n" + source.trailers() + "\r\n";
                written = destination->write(last);
            }
        } else if (rechunk) {
            // The size line goes right before the piece and the CRLF right after it.
            char line[kFrameRoom];
            int length =
                snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(n));
            char* start = area + kFrameRoom - length;
            std::copy_n(line, length, start);
            area[kFrameRoom + n] = '\r';
            area[kFrameRoom + n + 1] = '\n';
            written = destination->write(start, length + n + 2);
        } else {
            written = destination->write(area + kFrameRoom, n);
        }
        if (written < 0) {
            destination->freeze(false);
            destination->set_failed();
            mark_failed(connection);
            return -1;
        }
        if (n == 0) break;
        total += n;
        if (side == SIDE_SERVER) connection.txn.bytes += static_cast<uint64_t>(n);
    }
    if (destination && !destination->failed()) destination->flush();
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, body_texts::kChunkedDone, "http_transfer", __LINE__);
    return total;
}

int64_t http_transfer(ClientConnection& connection, int side) {
    BodySource source(connection, side);
    if (source.framing() == BodyFraming::None) return 0;
    int64_t n = body_relay(connection, source, side, true);
    if (n >= 0 && side == SIDE_CLIENT && connection.txn.request)
        connection.txn.request->flags &= ~HEADER_FLAG_HAS_BODY;
    return n;
}

bool request_body_late(const ClientConnection& connection) {
    const MessageDeadline& deadline = connection.txn.request_deadline;
    return deadline.running() && connection.client && deadline.ms_left(*connection.client) == 0;
}

bool http_transfer_discard(ClientConnection& connection, int side) {
    BodySource source(connection, side);
    char* area = net_work_area();
    for (;;) {
        int64_t n = source.next(area, net_blocksize());
        if (n < 0) {
            mark_failed(connection);
            return false;
        }
        if (n == 0) break;
    }
    if (side == SIDE_CLIENT && connection.txn.request)
        connection.txn.request->flags &= ~HEADER_FLAG_HAS_BODY;
    return true;
}
