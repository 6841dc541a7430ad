// Fuzzes content decoding: gzip and deflate bodies as hostile servers may send them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/filebuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the coding; the rest is the body.
    bool gzip = data[0] & 1;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    Filebuf buffer;
    buffer.add(body);
    constexpr uint64_t kLimit = 1 << 20;
    if (buffer.uncompress(gzip, kLimit) != 1) {
        // A failed decode must leave the body exactly as it came.
        if (buffer.view() != body) abort();
        return 0;
    }
    if (buffer.size() > kLimit) abort();
    // What decodes must survive our own coding and decoding unchanged.
    std::string plain(buffer.view());
    if (buffer.compress(gzip) != 1) abort();
    if ((gzip && buffer.size() <= 17) || buffer.uncompress(gzip, kLimit) != 1) {
        if (!(gzip && plain.empty())) abort();
        return 0;
    }
    if (buffer.view() != plain) abort();
    return 0;
}
