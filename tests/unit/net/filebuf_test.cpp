// Filebuf: growth policy, editing, line splitting and gzip/deflate coding.
#include "net/filebuf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "logging/log.h"
#include "net/filebuf_texts.h"

// The sanitizer builds answer an allocation it cannot make as the C library does (none), not
// with a report: the tests of failed growth need the answer.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// Searches each line currently held in the event-log ring buffer for the text.
bool logged(std::string_view text) {
    for (const std::string& line : logbuffer_snapshot(log_buffer()))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

Filebuf make(std::string_view bytes) {
    Filebuf b;
    b.add(bytes);
    return b;
}

// The window bits choose the wrapper, as zlib defines them: negative gives raw deflate, 15 gives
// the zlib format and 15 + 16 gives gzip. The output is sized from deflateBound plus some slack,
// so one Z_FINISH call completes the stream.
std::string raw_deflate(std::string_view plain, int window_bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, plain.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void put_le(std::string& s, uint32_t v, int bytes) {
    // Writes the low bytes of v least significant first, as gzip stores its numbers.
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

/// A gzip member with every optional header field a server may send.
std::string gzip_with_fields(std::string_view plain, uint32_t crc_override = 0) {
    // The flag byte sets the four optional-field bits the following lines fill in: FHCRC, FEXTRA,
    // FNAME and FCOMMENT.
    std::string h = {'\x1f', '\x8b', 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
    // 4 is the length of the extra field that comes next.
    put_le(h, 4, 2);
    h += "ab\x01\x00";  // FEXTRA: one 4-byte subfield
    h += std::string("page.html") + '\0';
    h += std::string("a comment") + '\0';
    // The header check is the low 16 bits of the CRC-32 of every header byte before it.
    put_le(h, crc32(0, reinterpret_cast<const Bytef*>(h.data()), h.size()) & 0xffff, 2);
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    std::string g = h + raw_deflate(plain, -15);
    // A nonzero crc_override replaces the true CRC, so a test can build a member with a bad
    // trailer. The size after it is the plain length modulo 2^32.
    put_le(g, crc_override ? crc_override : crc, 4);
    put_le(g, static_cast<uint32_t>(plain.size()), 4);
    return g;
}

std::string sample_text(size_t n) {
    // The fixed seed makes the text the same on every run. The text is cut to exactly n bytes,
    // even mid-line.
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of the body\r\n";
    s.resize(n);
    return s;
}

TEST(Filebuf, GrowsAndShrinksIn64KiBSteps) {
    Filebuf b;
    EXPECT_FALSE(b.has_block());
    // The first add allocates a 64 KiB block. Growth rounds up to the next multiple of 64 KiB, so
    // 65537 bytes take 131072.
    b.add("x", 1);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b.capacity(), 65536u);
    b.add(std::string(65536, 'y'));
    EXPECT_EQ(b.size(), 65537u);
    EXPECT_EQ(b.capacity(), 131072u);
    b.resize(0);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 131072u);  // emptying keeps the block
    b.resize(65536);
    EXPECT_EQ(b.capacity(), 131072u);  // 64 KiB spare is not yet waste
    // With 65535 bytes in a 131072-byte block, the spare room exceeds 64 KiB, so the block shrinks
    // to 65536. shorten then trims the capacity to the exact size.
    b.resize(65535);
    EXPECT_EQ(b.capacity(), 65536u);
    b.shorten();
    EXPECT_EQ(b.capacity(), 65535u);
}

// Appending piece by piece through the tail never reallocates per piece, nor shrinks.
TEST(Filebuf, TailAppendsGrowByHalf) {
    Filebuf b;
    // reserve_tail returns room for n bytes at the end, and commit counts how many of them were
    // used. Reserving 64 KiB but committing 1 byte on each of 200000 rounds still changes the
    // capacity at most 4 times.
    std::memcpy(b.reserve_tail(3), "abc", 3);
    b.commit(3);
    EXPECT_EQ(b.view(), "abc");
    EXPECT_EQ(b.capacity(), FILEBUF_BLOCK);
    int reallocations = 0;
    uint64_t capacity = b.capacity();
    for (int i = 0; i < 200000; ++i) {
        *b.reserve_tail(65536) = static_cast<char>('0' + i % 10);
        b.commit(1);
        if (b.capacity() != capacity) ++reallocations;
        capacity = b.capacity();
    }
    EXPECT_EQ(b.size(), 200003u);
    EXPECT_EQ(b.view().substr(0, 5), "abc01");
    EXPECT_LE(reallocations, 4);
    EXPECT_GE(b.capacity() - b.size(), 0u);
}

TEST(Filebuf, AddfAppendsAndCutsLongResults) {
    Filebuf b = make("head:");
    // addf formats like printf and appends the result. Results longer than FILEBUF_ADDF_MAX are
    // cut, so 20000 characters are stored as 16383.
    b.addf("%s=%d", "n", 42);
    EXPECT_EQ(b.view(), "head:n=42");
    Filebuf big;
    big.addf("%s", std::string(20000, 'z').c_str());
    EXPECT_EQ(big.size(), FILEBUF_ADDF_MAX);
    EXPECT_EQ(big.view(), std::string(16383, 'z'));
}

TEST(Filebuf, ReplaceMovesTheTail) {
    struct Case {
        uint64_t start, end;
        std::string text;
    };
    std::string base(65536, '.');
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>('a' + i % 26);
    // replace swaps the bytes from start up to end for the text and moves everything after them.
    // The result is checked against std::string::replace. In the first case the buffer grows 7
    // bytes past 65536, which takes a second 64 KiB step.
    for (const Case& c : std::vector<Case>{{65530, 65533, "0123456789"},  // grows the block
                                           {10, 20, "ab"},
                                           {0, 0, "front"},
                                           {65536, 65536, "end"},
                                           {100, 105, "12345"}}) {
        Filebuf b = make(base);
        b.replace(c.start, c.end, c.text);
        std::string want = base;
        want.replace(c.start, c.end - c.start, c.text);
        EXPECT_EQ(b.view(), want) << c.start << ".." << c.end;
    }
    Filebuf b = make(base);
    b.replace(65530, 65533, "0123456789");
    EXPECT_EQ(b.capacity(), 131072u);
}

TEST(Filebuf, SwapDupAndContentType) {
    Filebuf a = make("alpha");
    a.content_type = "text/html";
    Filebuf b = make("beta");
    b.content_type = "text/plain";
    // After the swap, a holds b's bytes and b is left with no block. Each object keeps its own
    // content_type.
    a.swap(b);
    EXPECT_EQ(a.view(), "beta");
    EXPECT_EQ(a.content_type, "text/html");
    EXPECT_FALSE(b.has_block());
    EXPECT_EQ(b.size(), 0u);

    // dup copies the bytes into a block exactly their size, without the content_type.
    auto copy = a.dup();
    EXPECT_EQ(copy->view(), "beta");
    EXPECT_EQ(copy->capacity(), 4u);
    EXPECT_FALSE(copy->content_type.has_value());

    logbuffer_clear(log_buffer());
    Filebuf empty;
    // Duplicating a buffer with nothing in it logs kDupEmpty and still returns an empty buffer.
    auto none = empty.dup();
    EXPECT_EQ(none->size(), 0u);
    EXPECT_TRUE(logged(filebuf_texts::kDupEmpty));

    // Swapping with no argument leaves the buffer with no block.
    a.swap();
    EXPECT_FALSE(a.has_block());
}

TEST(Filebuf, ReadAppendsAWholeFile) {
    char path[] = "/tmp/filebuf_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content = sample_text(50000);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    Filebuf b = make("prefix");
    // read appends the whole file after the current content and returns the number of bytes read,
    // or −1 when the file cannot be opened.
    EXPECT_EQ(b.read(path), 50000);
    EXPECT_EQ(b.view(), "prefix" + content);
    unlink(path);
    EXPECT_EQ(b.read(path), -1);
}

TEST(Filebuf, ToStackSplitsLines) {
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    };
    // Lines are split only at '\n', so '\r' and NUL bytes stay inside a line, and a final newline
    // adds no empty line.
    for (const Case& c : std::vector<Case>{{"a\nb", {"a", "b"}},
                                           {"a\nb\n", {"a", "b"}},
                                           {"a\r\n", {"a\r"}},
                                           {"\n\n", {"", ""}},
                                           {std::string("x\0y", 3), {std::string("x\0y", 3)}}}) {
        EXPECT_EQ(make(c.content).to_stack(), c.lines) << c.content;
    }
    // A buffer that never had a block gives no lines. An emptied buffer that still has its block
    // gives one empty line.
    Filebuf none;
    EXPECT_TRUE(none.to_stack().empty());
    Filebuf emptied = make("abc");
    emptied.resize(0);
    EXPECT_EQ(emptied.to_stack(), std::vector<std::string>{""});
}

TEST(Filebuf, GzipOfEmptyIsTwentyBytes) {
    Filebuf b;
    // Compressing empty content with gzip still gives a complete 20-byte member.
    ASSERT_EQ(b.compress(true), 1);
    const std::string want("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20);
    EXPECT_EQ(b.view(), want);
}

TEST(Filebuf, CompressRoundTrips) {
    for (bool gzip : {true, false}) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{8192}, size_t{300000}}) {
            std::string plain = sample_text(n);
            Filebuf b = make(plain);
            ASSERT_EQ(b.compress(gzip), 1);
            if (gzip) {
                EXPECT_EQ(b.view().substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
            } else {
                // zlib format (RFC 1950), as HTTP's "deflate" coding is defined
                EXPECT_EQ((static_cast<unsigned char>(b.data()[0]) * 256 +
                           static_cast<unsigned char>(b.data()[1])) %
                              31,
                          0u);
            }
            if (n == 0 && gzip) continue;  // 20 bytes: refused as too short to decode
            ASSERT_EQ(b.uncompress(gzip), 1) << gzip << " " << n;
            EXPECT_EQ(b.view(), plain);
        }
    }
}

TEST(Filebuf, UncompressAcceptsWhatServersSend) {
    std::string plain = sample_text(40000);
    struct Case {
        const char* what;
        std::string coded;
        bool gzip;
    };
    // Two gzip members placed one after the other must decode to their joined texts.
    std::string two_members = gzip_with_fields("first ") + gzip_with_fields("second");
    for (const Case& c :
         std::vector<Case>{{"gzip with FEXTRA FNAME FCOMMENT FHCRC", gzip_with_fields(plain), true},
                           {"zlib-wrapped deflate", raw_deflate(plain, 15), false},
                           {"raw deflate", raw_deflate(plain, -15), false},
                           {"gzip sent as deflate", raw_deflate(plain, 15 + 16), false}}) {
        Filebuf b = make(c.coded);
        ASSERT_EQ(b.uncompress(c.gzip), 1) << c.what;
        EXPECT_EQ(b.view(), plain) << c.what;
    }
    Filebuf b = make(two_members);
    ASSERT_EQ(b.uncompress(true), 1);
    EXPECT_EQ(b.view(), "first second");
}

TEST(Filebuf, BadInputLeavesTheBufferUnchanged) {
    std::string plain = sample_text(5000);
    std::string good = gzip_with_fields(plain);
    std::string corrupt = good;
    // The header built above is 38 bytes long (10 fixed, 2 + 4 extra, 10 name, 10 comment, 2
    // check), so byte 40 lies inside the deflate data.
    corrupt[40] ^= 0x55;
    struct Case {
        const char* what;
        std::string coded;
        bool gzip;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"wrong trailer CRC", gzip_with_fields(plain, 0x12345678), true,
              filebuf_texts::kZlibData},
             {"corrupt body", corrupt, true, filebuf_texts::kZlibData},
             {"cut short", good.substr(0, good.size() / 2), true, filebuf_texts::kZlibBuffer},
             {"not deflate", "this is plain text, not a deflate stream", false, "zlib: "}}) {
        logbuffer_clear(log_buffer());
        Filebuf b = make(c.coded);
        // Every failure returns 0, leaves the coded bytes in place and logs its own message.
        EXPECT_EQ(b.uncompress(c.gzip), 0) << c.what;
        EXPECT_EQ(b.view(), c.coded) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what;
    }
    logbuffer_clear(log_buffer());
    // Input this short is refused with 0 before any decoding, and nothing is logged.
    Filebuf short_gzip = make(good.substr(0, 17));
    EXPECT_EQ(short_gzip.uncompress(true), 0);
    EXPECT_TRUE(logbuffer_snapshot(log_buffer()).empty());
}

TEST(Filebuf, DecompressionStopsAtTheLimit) {
    // 16 MiB of zeros compress to under 100000 bytes. With a 1 MiB limit, decoding stops, keeps
    // the coded bytes and logs the limit. A limit equal to the full 16 MiB succeeds, so output
    // exactly at the limit is allowed.
    Filebuf bomb = make(std::string(16 << 20, '\0'));
    ASSERT_EQ(bomb.compress(true), 1);
    std::string coded(bomb.view());
    EXPECT_LT(coded.size(), 100000u);
    logbuffer_clear(log_buffer());
    EXPECT_EQ(bomb.uncompress(true, 1 << 20), 0);
    EXPECT_EQ(bomb.view(), coded);
    EXPECT_TRUE(logged("exceeds the limit of 1048576 bytes"));
    EXPECT_EQ(bomb.uncompress(true, 16 << 20), 1);
    EXPECT_EQ(bomb.size(), 16u << 20);
}

TEST(Filebuf, DecodePicksTheCodingByName) {
    std::string plain = "hello, decoded world";
    struct Case {
        std::string encoding;
        std::string coded;
        int result;
        const char* message;
    };
    // The coding name is matched so that "x-gzip" decodes as gzip and "DEFLATE" as deflate. An
    // unknown name such as "br" returns 0 and is logged as unhandled.
    for (const Case& c : std::vector<Case>{
             {"x-gzip", gzip_with_fields(plain), 1, filebuf_texts::kDecodedGzip},
             {"DEFLATE", raw_deflate(plain, 15), 1, filebuf_texts::kDecodedDeflate},
             {"gzip", "garbage that is not gzip at all", 0, filebuf_texts::kDecodeGzipFailed},
             {"br", "whatever", 0, "unhandled content encoding: br"}}) {
        logbuffer_clear(log_buffer());
        Filebuf b = make(c.coded);
        EXPECT_EQ(filebuf_decode(b, c.encoding, FILEBUF_INFLATE_LIMIT), c.result) << c.encoding;
        if (c.result) {
            EXPECT_EQ(b.view(), plain);
        } else {
            EXPECT_TRUE(logged(c.message)) << c.encoding;  // success is logged at debug level
        }
    }
}

TEST(Filebuf, EncodeFollowsAcceptEncoding) {
    struct Case {
        std::string accept;
        bool refuses;
        bool compressout;
        std::optional<std::string> coding;
    };
    // The result is the coding that was applied, or nullopt with the content untouched. Here a q
    // parameter does not stop gzip from being chosen, gzip wins when both codings are listed, and
    // names match in any case. A client that refuses compression, or compressout being false,
    // means no coding.
    for (const Case& c : std::vector<Case>{{"gzip;q=0", false, true, "gzip"},
                                           {"deflate, gzip", false, true, "gzip"},
                                           {"Deflate", false, true, "deflate"},
                                           {"br", false, true, std::nullopt},
                                           {"", false, true, std::nullopt},
                                           {"gzip", true, true, std::nullopt},
                                           {"gzip", false, false, std::nullopt}}) {
        Filebuf b = make("body body body body");
        EXPECT_EQ(filebuf_encode(b, c.accept, c.refuses, c.compressout), c.coding) << c.accept;
        if (c.coding) {
            EXPECT_EQ(b.uncompress(*c.coding == "gzip"), 1);
        }
        // Whether coded and decoded again or left alone, the content ends up as it began.
        EXPECT_EQ(b.view(), "body body body body");
    }
}

}  // namespace

namespace {

// Growth the system cannot give fails that one operation (the request it serves), never the
// process; the buffer keeps what it held.
TEST(Filebuf, GrowthThatCannotBeMadeThrowsAndKeepsTheContent) {
    // A request for 2^44 bytes makes both reserve_tail and resize throw std::bad_alloc and leave
    // the three bytes as they were. In the sanitizer builds this relies on the allocator option
    // set at the top of the file.
    constexpr uint64_t kHuge = uint64_t{1} << 44;
    Filebuf buffer;
    buffer.add("abc");
    EXPECT_THROW(buffer.reserve_tail(kHuge), std::bad_alloc);
    EXPECT_EQ(buffer.view(), "abc");
    EXPECT_THROW(buffer.resize(kHuge), std::bad_alloc);
    EXPECT_EQ(buffer.view(), "abc");
}

}  // namespace
