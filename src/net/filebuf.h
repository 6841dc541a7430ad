// The growable byte buffer behind every body, page and generated header, with gzip/deflate coding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Capacity step of a Filebuf: blocks grow and shrink in multiples of this.
inline constexpr uint64_t FILEBUF_BLOCK = 65536;
/// Longest text one Addf appends.
inline constexpr size_t FILEBUF_ADDF_MAX = 16383;
/// Default bound on decompressed output when the caller has no configured limit.
inline constexpr uint64_t FILEBUF_INFLATE_LIMIT = 64ull * 1024 * 1024;

/// A growable run of raw bytes (NUL bytes allowed, no terminator). Not synchronised: one thread
/// owns a Filebuf at a time. Copies are made only through Dup() or Swap().
/// Growth the system cannot give throws std::bad_alloc with the content unchanged: the request
/// being served fails, never the process.
class Filebuf {
public:
    Filebuf() = default;
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;
    Filebuf(Filebuf&& other) noexcept;
    Filebuf& operator=(Filebuf&& other) noexcept;
    ~Filebuf();

    uint64_t size() const { return length_; }
    uint64_t capacity() const { return capacity_; }
    /// True once a block was ever allocated (an emptied buffer keeps its block).
    bool has_block() const { return data_ != nullptr; }
    char* data() { return data_; }
    const char* data() const { return data_; }
    std::string_view view() const { return {data_ ? data_ : "", length_}; }

    /// Media type of the content when known (templates set it); none at construction.
    std::optional<std::string> content_type;

    /// Sets the length to n: capacity is n rounded up to 64 KiB, reallocated only when too small
    /// or more than 64 KiB too large.
    void resize(uint64_t n);
    void add(std::string_view bytes);
    /// Room for at least n more bytes after the content, growing the block by half or more at a
    /// time and never shrinking it, so that a body appended piece by piece is not reallocated
    /// per piece. Write there, then count what was written with commit().
    char* reserve_tail(uint64_t n);
    /// Counts n bytes written at the tail (n <= the room reserve_tail gave) as content.
    void commit(uint64_t n);
    void add(const void* bytes, size_t n) {
        add(std::string_view(static_cast<const char*>(bytes), n));
    }
    /// printf-style append; a result longer than FILEBUF_ADDF_MAX characters is cut to that.
    void addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /// Replaces the bytes [start, end) with text; start <= end <= size().
    void replace(uint64_t start, uint64_t end, std::string_view text);
    /// Reallocates the block to exactly the length (when 0 < length < capacity).
    void shorten();
    /// Takes over other's block, length and capacity (freeing this one's); other becomes empty.
    /// Each buffer keeps its own content type.
    void swap(Filebuf& other);
    /// Frees the block: the buffer becomes empty with no block.
    void swap();
    /// A copy whose capacity equals its length; copying an empty buffer logs and returns an empty
    /// one.
    std::unique_ptr<Filebuf> dup() const;
    /// Appends the file's contents; returns the bytes appended, or -1 when it cannot be opened.
    int64_t read(const std::string& path);
    /// The content split at newlines (a CR before the newline stays); no lines when there is no
    /// block, one empty line for a block of length 0.
    std::vector<std::string> to_stack() const;

    /// Replaces the content with its gzip (RFC 1952, fixed 10-byte header) or zlib-wrapped
    /// deflate (RFC 1950) form. Returns 1, or 0 with the buffer unchanged.
    int compress(bool gzip);
    /// Replaces the content with its decompressed form: gzip with any header fields and a
    /// checked trailer, or deflate with or without the zlib wrapper. More than max_output
    /// decompressed bytes is a failure. Returns 1, or 0 with the buffer unchanged.
    int uncompress(bool gzip, uint64_t max_output = FILEBUF_INFLATE_LIMIT);

private:
    void reallocate(uint64_t new_capacity, const char* operation);

    uint64_t length_ = 0;
    uint64_t capacity_ = 0;
    char* data_ = nullptr;  ///< malloc'd block, none until the first allocation
};

/// Logs the zlib status of a failed compression step (errors bit).
void zlib_error(int code);

/// Removes the content coding named by a response's Content-Encoding value (substring match,
/// any case: gzip, then deflate). Returns 1 when decoded, 0 otherwise; logs either way.
/// Inflates a body coded in gzip or deflate piece by piece, as it arrives, for a body too large
/// to hold and decode whole.
class StreamInflater {
public:
    /// Receives each decoded run; false stops the decoding.
    using Sink = std::function<bool(std::string_view)>;

    explicit StreamInflater(bool gzip);
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    /// Decodes piece, handing each decoded run to out; false on a coding error or when out
    /// fails. Bytes after the end of the coded data are ignored.
    bool add(std::string_view piece, const Sink& out);
    /// Whether the coded data came to its end.
    bool finished() const { return finished_; }

private:
    /// gzip, or deflate with its zlib header or without one (raw), as servers send it.
    bool start(std::string_view first);

    struct Stream;
    bool gzip_;
    bool finished_ = false;
    std::unique_ptr<Stream> stream_;  ///< none until the first piece
};

int filebuf_decode(Filebuf& buffer, std::string_view content_encoding,
                   uint64_t max_output = FILEBUF_INFLATE_LIMIT);

/// Content-codes an outgoing body when the client accepts it: nothing when client_refuses,
/// accept_encoding is empty or compressout is false. Returns the coding name to put in
/// Content-Encoding ("gzip" or "deflate"), or none when the body was left as it was.
std::optional<std::string> filebuf_encode(Filebuf& buffer, std::string_view accept_encoding,
                                          bool client_refuses, bool compressout);
