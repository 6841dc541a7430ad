// Blowfish text cipher: ECB blocks written in a 64-character alphabet.
#include "runtime/blowfish.h"

// The low-level Blowfish calls are deprecated in OpenSSL 3 but stay in libcrypto; the EVP
// route would need the legacy provider loaded process-wide.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include <algorithm>
#include <memory>

namespace {

constexpr std::string_view kAlphabet =
    "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kMaxKey = (BF_ROUNDS + 2) * 4;

void append_half(std::string& out, uint32_t half) {
    for (int i = 0; i < 6; ++i) {
        out += kAlphabet[half & 63];
        half >>= 6;
    }
}

uint32_t read_be32(std::string_view block, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        size_t pos = at + i;
        unsigned char byte = pos < block.size() ? static_cast<unsigned char>(block[pos]) : 0;
        v = (v << 8) | byte;
    }
    return v;
}

}  // namespace

std::string blowfish_encrypt(std::string_view key, std::string_view text) {
    std::string out;
    if (text.empty()) return out;
    static constexpr unsigned char kZeroKey[1] = {0};
    // The schedule is about 4 KB: keep it off small worker stacks.
    auto schedule = std::make_unique<BF_KEY>();
    if (key.empty())
        BF_set_key(schedule.get(), 1, kZeroKey);
    else
        BF_set_key(schedule.get(), static_cast<int>(std::min(key.size(), kMaxKey)),
                   reinterpret_cast<const unsigned char*>(key.data()));
    out.reserve((text.size() + 7) / 8 * 12);
    for (size_t at = 0; at < text.size(); at += 8) {
        BF_LONG halves[2] = {read_be32(text, at), read_be32(text, at + 4)};
        BF_encrypt(halves, schedule.get());
        append_half(out, static_cast<uint32_t>(halves[1]));
        append_half(out, static_cast<uint32_t>(halves[0]));
    }
    return out;
}
#pragma GCC diagnostic pop
