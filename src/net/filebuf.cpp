// The growable byte buffer behind every body, page and generated header, with gzip/deflate coding.
#include "net/filebuf.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "logging/log.h"
#include "net/filebuf_texts.h"
#include "net/network.h"
#include "runtime/assert.h"
#include "runtime/options.h"

namespace {

/// Bytes handed to zlib per call: zlib counts in 32-bit units, and 8 KiB pieces keep each
/// step's output small enough to check against the decompression limit.
constexpr size_t kZlibPiece = 8192;
/// Largest input slice given to zlib at once (its counters are 32-bit).
constexpr uint64_t kZlibInputSlice = 1u << 30;
/// Internal status: the decompressed output passed its limit.
constexpr int kInflateTooLarge = 1000;

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

uint64_t round_to_block(uint64_t n) {
    FRELLA_ASSERT(n <= UINT64_MAX - FILEBUF_BLOCK);
    return (n + FILEBUF_BLOCK - 1) / FILEBUF_BLOCK * FILEBUF_BLOCK;
}

/// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool contains_nocase(std::string_view haystack, std::string_view needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
    return it != haystack.end();
}

void put_le32(Filebuf& out, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    out.add(b, sizeof b);
}

/// Feeds the next slice of input when zlib has used up the previous one.
void refill_input(z_stream& zs, std::string_view input, uint64_t& consumed) {
    if (zs.avail_in != 0 || consumed >= input.size()) return;
    uint64_t slice = std::min<uint64_t>(input.size() - consumed, kZlibInputSlice);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    zs.avail_in = static_cast<uInt>(slice);
    consumed += slice;
}

bool input_left(const z_stream& zs, std::string_view input, uint64_t consumed) {
    return zs.avail_in != 0 || consumed < input.size();
}

/// Runs one zlib step with kZlibPiece bytes of fresh output space at the end of out.
template <typename Step>
int zlib_step(z_stream& zs, Filebuf& out, Step step) {
    uint64_t before = out.size();
    out.resize(before + kZlibPiece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(kZlibPiece);
    int rc = step();
    out.resize(before + kZlibPiece - zs.avail_out);
    return rc;
}

/// Deflates the whole input onto out; Z_STREAM_END on success, else the zlib status.
int deflate_all(z_stream& zs, std::string_view input, Filebuf& out) {
    uint64_t consumed = 0;
    for (;;) {
        refill_input(zs, input, consumed);
        int flush = input_left(zs, input, consumed) ? Z_NO_FLUSH : Z_FINISH;
        int rc = zlib_step(zs, out, [&] { return deflate(&zs, flush); });
        if (rc == Z_STREAM_END) return rc;
        if (rc != Z_OK) return rc;
    }
}

bool starts_gzip_member(const z_stream& zs) {
    return zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
}

/// Inflates input with the given window bits onto out, stopping past max_output. Returns
/// Z_STREAM_END on success, kInflateTooLarge, or the zlib status that stopped it.
int inflate_all(std::string_view input, int window_bits, uint64_t max_output, Filebuf& out) {
    z_stream zs{};
    int rc = inflateInit2(&zs, window_bits);
    if (rc != Z_OK) return rc;
    uint64_t consumed = 0;
    for (;;) {
        refill_input(zs, input, consumed);
        rc = zlib_step(zs, out, [&] { return inflate(&zs, Z_NO_FLUSH); });
        if (out.size() > max_output) {
            rc = kInflateTooLarge;
            break;
        }
        if (rc == Z_STREAM_END) {
            // Concatenated gzip members form one body (RFC 1952); other trailing bytes are ignored.
            refill_input(zs, input, consumed);
            if (window_bits > 15 && starts_gzip_member(zs) && inflateReset(&zs) == Z_OK) continue;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        // Output space left over and no input to go: the stream was cut short.
        if (zs.avail_out != 0 && !input_left(zs, input, consumed)) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&zs);
    return rc;
}

}  // namespace

Filebuf::Filebuf(Filebuf&& other) noexcept
    : content_type(std::move(other.content_type)),
      length_(other.length_),
      capacity_(other.capacity_),
      data_(other.data_) {
    other.length_ = other.capacity_ = 0;
    other.data_ = nullptr;
}

Filebuf& Filebuf::operator=(Filebuf&& other) noexcept {
    if (this != &other) {
        free(data_);
        content_type = std::move(other.content_type);
        length_ = other.length_;
        capacity_ = other.capacity_;
        data_ = other.data_;
        other.length_ = other.capacity_ = 0;
        other.data_ = nullptr;
    }
    return *this;
}

Filebuf::~Filebuf() {
    free(data_);
}

void Filebuf::reallocate(uint64_t new_capacity, const char* operation) {
    // The block is not zero-filled: only the first length bytes are ever read, and zeroing a
    // 64 KiB block for every page or header built was a measurable share of answering one.
    void* p = realloc(data_, new_capacity ? new_capacity : 1);
    if (!p) {
        // The request this buffer serves fails (its connection ends), not the process: the
        // block stays as it was, and the worker that serves the request catches this.
        putlog(LOG_ERRORS, filebuf_texts::kAllocFailed, operation,
               static_cast<unsigned long long>(new_capacity));
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(p);
    capacity_ = new_capacity;
}

void Filebuf::resize(uint64_t n) {
    if (n == 0) {
        // Emptying keeps the block; a buffer that never had one gets an empty block.
        if (!data_) reallocate(0, "Resize");
        length_ = 0;
        return;
    }
    if (!data_ || capacity_ < n || capacity_ - n > FILEBUF_BLOCK)
        reallocate(round_to_block(n), "Resize");
    length_ = n;
}

void Filebuf::add(std::string_view bytes) {
    FRELLA_ASSERT(bytes.size() <= UINT64_MAX - length_);
    uint64_t old = length_;
    resize(old + bytes.size());
    if (!bytes.empty()) memcpy(data_ + old, bytes.data(), bytes.size());
}

char* Filebuf::reserve_tail(uint64_t n) {
    FRELLA_ASSERT(n <= UINT64_MAX / 2 - length_);
    if (!data_ || capacity_ - length_ < n)
        reallocate(round_to_block(std::max(length_ + n, capacity_ + capacity_ / 2)), "Reserve");
    return data_ + length_;
}

void Filebuf::commit(uint64_t n) {
    FRELLA_ASSERT(n <= capacity_ - length_);
    length_ += n;
}

void Filebuf::addf(const char* format, ...) {
    // One work area per thread: formatting never sizes a stack buffer at run time.
    thread_local std::unique_ptr<char[]> area(new char[FILEBUF_ADDF_MAX + 1]);
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(area.get(), FILEBUF_ADDF_MAX + 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    add(area.get(), std::min<size_t>(static_cast<size_t>(n), FILEBUF_ADDF_MAX));
}

void Filebuf::replace(uint64_t start, uint64_t end, std::string_view text) {
    FRELLA_ASSERT(start <= end && end <= length_);
    uint64_t old_length = length_;
    uint64_t tail = old_length - end;
    uint64_t new_length = old_length - (end - start) + text.size();
    if (new_length > old_length) resize(new_length);
    if (tail) memmove(data_ + start + text.size(), data_ + end, tail);
    if (new_length <= old_length) resize(new_length);
    if (!text.empty()) memcpy(data_ + start, text.data(), text.size());
}

void Filebuf::shorten() {
    if (length_ > 0 && length_ < capacity_) reallocate(length_, "Shorten");
}

void Filebuf::swap(Filebuf& other) {
    if (&other == this) return;
    free(data_);
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.length_ = other.capacity_ = 0;
}

void Filebuf::swap() {
    free(data_);
    data_ = nullptr;
    length_ = capacity_ = 0;
}

std::unique_ptr<Filebuf> Filebuf::dup() const {
    auto copy = std::make_unique<Filebuf>();
    if (length_ == 0) {
        putlog(LOG_ERRORS, "%s", filebuf_texts::kDupEmpty);
        return copy;
    }
    copy->reallocate(length_, "Dup");
    memcpy(copy->data_, data_, length_);
    copy->length_ = length_;
    return copy;
}

int64_t Filebuf::read(const std::string& path) {
    FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return -1;
    uint64_t block = net_blocksize() > 0 ? static_cast<uint64_t>(net_blocksize()) : 8192;
    int64_t appended = 0;
    for (;;) {
        uint64_t before = length_;
        resize(before + block);
        ssize_t n = ::read(file.fd, data_ + before, block);
        if (n < 0 && errno == EINTR) {
            resize(before);
            continue;
        }
        resize(before + static_cast<uint64_t>(n > 0 ? n : 0));
        if (n < 1) break;
        appended += n;
    }
    return appended;
}

std::vector<std::string> Filebuf::to_stack() const {
    std::vector<std::string> lines;
    if (!data_) return lines;
    std::string_view rest = view();
    if (rest.empty()) lines.emplace_back();
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            lines.emplace_back(rest);
            break;
        }
        lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

int Filebuf::compress(bool gzip) {
    z_stream zs{};
    // gzip wraps raw deflate itself; "deflate" is the zlib format (RFC 1950) HTTP defines.
    if (deflateInit2(&zs, 9, Z_DEFLATED, gzip ? -15 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    Filebuf out;
    if (gzip) out.add(kGzipHeader, sizeof kGzipHeader);
    int rc = deflate_all(zs, view(), out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        zlib_error(rc);
        return 0;
    }
    if (gzip) {
        uLong crc =
            crc32_z(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(view().data()), length_);
        put_le32(out, static_cast<uint32_t>(crc));
        put_le32(out, static_cast<uint32_t>(length_));  // ISIZE is the length modulo 2^32
    }
    out.shorten();
    swap(out);
    return 1;
}

int Filebuf::uncompress(bool gzip, uint64_t max_output) {
    if (gzip && length_ <= 17) return 0;
    Filebuf out;
    int rc;
    if (gzip) {
        rc = inflate_all(view(), 15 + 16, max_output, out);
    } else {
        // Servers send "deflate" both zlib-wrapped (as HTTP says) and raw; try the wrapper first.
        rc = inflate_all(view(), 15 + 32, max_output, out);
        if (rc != Z_STREAM_END && rc != kInflateTooLarge) {
            out.resize(0);
            rc = inflate_all(view(), -15, max_output, out);
        }
    }
    if (rc == kInflateTooLarge) {
        putlog(LOG_ERRORS, filebuf_texts::kInflateTooLarge,
               static_cast<unsigned long long>(max_output));
        return 0;
    }
    if (rc != Z_STREAM_END) {
        zlib_error(rc);
        return 0;
    }
    out.shorten();
    swap(out);
    return 1;
}

void zlib_error(int code) {
    switch (code) {
        case Z_NEED_DICT:
            putlog(LOG_ERRORS, "%s", filebuf_texts::kZlibDictionary);
            break;
        case Z_STREAM_ERROR:
            putlog(LOG_ERRORS, "%s", filebuf_texts::kZlibStream);
            break;
        case Z_DATA_ERROR:
            putlog(LOG_ERRORS, "%s", filebuf_texts::kZlibData);
            break;
        case Z_MEM_ERROR:
            putlog(LOG_ERRORS, "%s", filebuf_texts::kZlibMemory);
            break;
        case Z_BUF_ERROR:
            putlog(LOG_ERRORS, "%s", filebuf_texts::kZlibBuffer);
            break;
        default:
            putlog(LOG_ERRORS, filebuf_texts::kZlibUnknown, code);
            break;
    }
}

struct StreamInflater::Stream {
    z_stream zs{};
    ~Stream() { inflateEnd(&zs); }
};

StreamInflater::StreamInflater(bool gzip) : gzip_(gzip) {}

StreamInflater::~StreamInflater() = default;

bool StreamInflater::start(std::string_view first) {
    int window = 15 + 16;
    if (!gzip_) {
        const auto b0 = static_cast<unsigned char>(first[0]);
        const auto b1 = first.size() > 1 ? static_cast<unsigned char>(first[1]) : 0u;
        const bool zlib_header = (b0 & 0x0f) == 8 && ((b0 << 8) | b1) % 31 == 0;
        window = zlib_header ? 15 : -15;
    }
    auto stream = std::make_unique<Stream>();
    // inflateEnd on a stream whose init failed finds no state and does nothing.
    if (inflateInit2(&stream->zs, window) != Z_OK) return false;
    stream_ = std::move(stream);
    return true;
}

bool StreamInflater::add(std::string_view piece, const Sink& out) {
    if (piece.empty() || finished_) return true;
    if (!stream_ && !start(piece)) return false;
    z_stream& zs = stream_->zs;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    std::array<char, 16384> area;
    while (zs.avail_in > 0 && !finished_) {
        zs.next_out = reinterpret_cast<Bytef*>(area.data());
        zs.avail_out = static_cast<uInt>(area.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
        const size_t made = area.size() - zs.avail_out;
        if (made > 0 && !out(std::string_view(area.data(), made))) return false;
        if (rc == Z_STREAM_END) finished_ = true;
        if (rc == Z_BUF_ERROR && made == 0) break;
    }
    return true;
}

int filebuf_decode(Filebuf& buffer, std::string_view content_encoding, uint64_t max_output) {
    using namespace filebuf_texts;
    constexpr uint32_t kOk = LOG_DEBUG | LOG_REQUESTS;
    constexpr uint32_t kFail = LOG_ERRORS | LOG_REQUESTS;
    if (contains_nocase(content_encoding, "gzip")) {
        bool ok = buffer.uncompress(true, max_output) == 1;
        putlog(ok ? kOk : kFail, "%s", ok ? kDecodedGzip : kDecodeGzipFailed);
        return ok ? 1 : 0;
    }
    if (contains_nocase(content_encoding, "deflate")) {
        bool ok = buffer.uncompress(false, max_output) == 1;
        putlog(ok ? kOk : kFail, "%s", ok ? kDecodedDeflate : kDecodeDeflateFailed);
        return ok ? 1 : 0;
    }
    putlog(LOG_WARNINGS | LOG_REQUESTS, kUnhandledEncoding, std::string(content_encoding).c_str());
    return 0;
}

std::optional<std::string> filebuf_encode(Filebuf& buffer, std::string_view accept_encoding,
                                          bool client_refuses, bool compressout) {
    using namespace filebuf_texts;
    constexpr uint32_t kOk = LOG_DEBUG | LOG_REQUESTS;
    constexpr uint32_t kFail = LOG_ERRORS | LOG_REQUESTS;
    if (client_refuses || accept_encoding.empty() || !compressout) return std::nullopt;
    // Quality values are not weighed: any mention of a coding selects it.
    bool gzip = contains_nocase(accept_encoding, "gzip");
    if (!gzip && !contains_nocase(accept_encoding, "deflate")) return std::nullopt;
    bool ok = buffer.compress(gzip) == 1;
    if (gzip)
        putlog(ok ? kOk : kFail, "%s", ok ? kGzipDone : kGzipFailed);
    else
        putlog(ok ? kOk : kFail, "%s", ok ? kDeflateDone : kDeflateFailed);
    if (!ok) return std::nullopt;
    return std::string(gzip ? "gzip" : "deflate");
}
