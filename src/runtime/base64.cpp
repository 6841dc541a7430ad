// Base64 coding (RFC 4648) and Basic credentials.
#include "runtime/base64.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The character's position in the alphabet is its 6-bit value 0 to 63; -1 for any character
// outside the alphabet.
int base64_value(char c) {
    size_t pos = kBase64.find(c);
    return pos == std::string_view::npos || c == '\0' ? -1 : static_cast<int>(pos);
}

}  // namespace

// Packs each group of up to 3 bytes into 24 bits, zero-filling a short last group; e.g. "Ma" gives
// 0x4D6100, split as 19, 22, 4 into "TWE" plus one "=".
std::string to64frombits(std::string_view data) {
    std::string out;
    // Exact output size: 4 characters for each started group of 3 bytes, e.g. 4 bytes give 8
    // characters.
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        size_t n = std::min<size_t>(3, data.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += n > 1 ? kBase64[(v >> 6) & 63] : '=';
        out += n > 2 ? kBase64[v & 63] : '=';
    }
    return out;
}

int64_t from64tobits(std::string_view text, std::string& out, size_t max_out) {
    out.clear();
    // Every failure clears out, so a caller never sees the bytes decoded before the bad group.
    auto fail = [&out] {
        out.clear();
        return int64_t{-1};
    };
    if (text.starts_with("+ ")) text.remove_prefix(2);
    // A carriage return ends the input only where it falls at the start of a group.
    for (size_t i = 0; i < text.size() && text[i] != '\r'; i += 4) {
        if (text.size() - i < 4) return fail();
        std::array<int, 4> v{};
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // "=" counts as padding only in a group's third or fourth place; in the first two it
            // reads as -1 and fails the k < 2 check below.
            v[k] = c == '=' && k >= 2 ? -1 : base64_value(c);
            if (v[k] < 0 && c != '=') return fail();
            if (v[k] < 0 && k < 2) return fail();
        }
        // "TWE=" has v[3] = -1 and so yields 2 bytes; a "=" in the third place yields 1 byte
        // whatever the fourth holds.
        size_t bytes = v[2] < 0 ? 1 : v[3] < 0 ? 2 : 3;
        // Checked before anything is appended, so out never grows past max_out.
        if (out.size() + bytes > max_out) return fail();
        out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
        if (bytes > 1) out += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
        if (bytes > 2) out += static_cast<char>(((v[2] & 3) << 6) | v[3]);
        if (bytes < 3) break;  // padding ends the data
    }
    return static_cast<int64_t>(out.size());
}

namespace {

/// "user:password" is cut to this many characters before it is encoded.
constexpr size_t kCredentialTextMax = 4095;

}  // namespace

// The pair is cut at 4095 characters before encoding, which can drop the end of the password; e.g.
// "u" and "p" give "u:p", encoded as "Basic dTpw".
std::string basic_credentials(std::string_view user, std::string_view password) {
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    pair.append(user).append(":").append(password);
    if (pair.size() > kCredentialTextMax) pair.resize(kCredentialTextMax);
    return "Basic " + to64frombits(pair);
}
