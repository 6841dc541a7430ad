// Fuzzes Base64 decoding with arbitrary text, and checks that encoded data comes back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The decode limit is 0 to 63 bytes, taken from the input size.
    const size_t bound = size % 64;
    std::string out;
    int64_t n = from64tobits(input, out, bound);
    // A decode either returns -1 or returns the byte count it wrote, and that count must equal
    // out.size() and stay within bound.
    if (n < -1 || (n >= 0 && (static_cast<size_t>(n) != out.size() || out.size() > bound))) abort();
    // A failed decode must leave out empty.
    if (n == -1 && !out.empty()) abort();

    std::string encoded = to64frombits(input);
    std::string back;
    // Decoding with a limit of exactly the original size must give back every byte unchanged.
    if (from64tobits(encoded, back, size) != static_cast<int64_t>(size) || back != input) abort();
    return 0;
}
