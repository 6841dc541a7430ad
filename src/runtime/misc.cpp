// Shared helpers: error texts, bounded strings, HTML and form encodings, listings and FTP ports.
#include "runtime/misc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "runtime/misc_texts.h"
#include "runtime/options.h"

namespace {

// The index covers codes 0 to 129; any larger code reads as unknown.
constexpr int kMaxErrno = 129;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The text of every error number, indexed by number; none where the table has no entry.
const std::array<const char*, kMaxErrno + 1>& errno_index() {
    // Built once, on the first call; C++ makes this function-local static start-up safe across
    // threads, and a code listed twice keeps its last text.
    static const auto index = [] {
        std::array<const char*, kMaxErrno + 1> a{};
        for (const auto& entry : misc_texts::kErrnoTexts) a[entry.code] = entry.text;
        return a;
    }();
    return index;
}

}  // namespace

// 0 gives an empty string; a negative, too large or unlisted code gives the unknown-error text.
const char* wsa_strerror(int code) {
    if (code == 0) return "";
    if (code < 0 || code > kMaxErrno) return misc_texts::kErrnoUnknown;
    const char* text = errno_index()[code];
    return text ? text : misc_texts::kErrnoUnknown;
}

size_t s_strncpy(char* dst, std::string_view src, size_t size) {
    if (!dst || size == 0) return 0;
    // A size of 1 leaves room only for the terminator; with size 4, "hello" copies "hel" and
    // returns 3.
    size_t n = size < 2 ? 0 : std::min(src.size(), size - 1);
    if (n) std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

size_t s_strncat(char* dst, std::string_view src, size_t size) {
    if (!dst || size == 0) return 0;
    if (size < 2) {
        dst[0] = '\0';
        return 0;
    }
    // The bounded length makes an unterminated dst count as already full; the return value is the
    // new total length.
    size_t have = strnlen(dst, size - 1);
    size_t n = std::min(src.size(), size - 1 - have);
    if (n) std::memcpy(dst + have, src.data(), n);
    dst[have + n] = '\0';
    return have + n;
}

size_t s_strnlen(const char* s, size_t max) {
    return s ? strnlen(s, max) : 0;
}

void string_tolower(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

// Empty pieces are dropped, so "a//b/" gives {"a", "b"}, and an empty or all-separator input gives
// one empty string, so callers always get at least one element.
std::vector<std::string> string_break(std::string_view s, char ch) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(ch, pos);
        if (end == std::string_view::npos) end = s.size();
        if (end > pos) pieces.emplace_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

// ASCII letters compare without case; the result is the offset of the first match, and an empty t
// matches at 0.
std::optional<size_t> s_strcasestr(std::string_view s, std::string_view t) {
    if (t.size() > s.size()) return std::nullopt;
    for (size_t i = 0; i + t.size() <= s.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < t.size() && match; ++k)
            match = ascii_lower(s[i + k]) == ascii_lower(t[k]);
        if (match) return i;
    }
    return std::nullopt;
}

// Only the character set and the dot count are checked; octet values and empty parts are not
// examined.
bool isip(std::string_view s) {
    if (s.empty()) return false;
    int dots = 0;
    for (char c : s) {
        if (c == '.')
            ++dots;
        else if (!is_digit(c))
            return false;
    }
    return dots == 3;
}

// True when the first n characters hold only blanks and non-printing bytes; characters past the
// end of s are not considered.
bool isempty(std::string_view s, size_t n) {
    for (size_t i = 0; i < std::min(n, s.size()); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != ' ' && std::isprint(c)) return false;
    }
    return true;
}

namespace {

void append_html_char(std::string& out, char c, int flags) {
    switch (c) {
        case '"':
            out += "&quot;";
            return;
        case '<':
            out += "&lt;";
            return;
        case '>':
            out += "&gt;";
            return;
        case '&':
            out += "&amp;";
            return;
        // A single quote would end a single-quoted attribute value.
        case '\'':
            out += "&#39;";
            return;
        case '\n':
            if (flags & HTML_NEWLINE_BR) {
                out += "<br>";
                return;
            }
            break;
        case ' ':
            if (flags & HTML_BLANK_NBSP) {
                out += "&nbsp;";
                return;
            }
            break;
        default:
            break;
    }
    out += c;
}

}  // namespace

std::string string_to_html(std::string_view s, int flags, int64_t linelength) {
    static constexpr std::string_view kJsSpecial = "';.?/\\[]{}()+*|$";
    // Line breaks are added only when flags is exactly HTML_NEWLINE_BR with no other bit set.
    const bool breaks = flags == HTML_NEWLINE_BR && linelength > 0;
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    int64_t run = 0;
    for (char c : s) {
        // A character escaped with a backslash skips entity encoding, so a single quote becomes \'
        // and not &#39;.
        if ((flags & HTML_JS_ESCAPE) && kJsSpecial.find(c) != std::string_view::npos) {
            out += '\\';
            out += c;
        } else {
            append_html_char(out, c, flags);
        }
        if (breaks) {
            // The run restarts at 1 on each blank; with linelength 5, "abcdefghij" gets a <br>
            // after "e" and after "j".
            run = c == ' ' ? 1 : run + 1;
            if (run % linelength == 0) out += "<br>";
        }
    }
    return out;
}

std::string url_encode(std::string_view s, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Only the first n bytes are encoded, and bytes of 128 and up pass through as they are; "a b&"
    // gives "a+b%26".
    for (char c : s.substr(0, std::min(n, s.size()))) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ') {
            out += '+';
        } else if (u >= 128 || std::isalnum(u) || (c >= '+' && c <= '/')) {
            out += c;  // '+' to '/' is exactly "+,-./"
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::string url_decode(std::string_view s, size_t n) {
    s = s.substr(0, std::min(n, s.size()));
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 1 < s.size()) {
            int value = 0;
            size_t taken = std::min<size_t>(2, s.size() - i - 1);
            for (size_t k = 1; k <= taken; ++k) {
                int digit = hex_value(s[i + k]);
                if (digit < 0) break;
                value = value * 16 + digit;
            }
            out += static_cast<char>(value);
            i += taken;
        } else {
            out += c;
        }
    }
    return out;
}

std::string filesize(int64_t n) {
    char text[64];
    double v = static_cast<double>(n);
    // Thresholds are powers of 1024, so 1536 gives "1.5 KB"; negative sizes fall into the byte
    // branch.
    if (n < 1024)
        snprintf(text, sizeof text, "%.1f B", v);
    else if (n <= 1048575)
        snprintf(text, sizeof text, "%.1f KB", v / 1024);
    else if (n <= 1073741823)
        snprintf(text, sizeof text, "%.1f MB", v / 1048576);
    else
        snprintf(text, sizeof text, "%.1f GB", v / 1073741824);
    return text;
}

std::string array_merge(const std::vector<std::string>& a, char ch) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ch;
        out += a[i];
    }
    return out;
}

size_t array_delete(std::vector<std::string>& a, std::string_view s) {
    return std::erase_if(a, [s](const std::string& e) { return e == s; });
}

bool array_find(const std::vector<std::string>& a, std::string_view s) {
    return std::find(a.begin(), a.end(), s) != a.end();
}

std::string timeval_to_string(const timeval& t) {
    char text[96];
    long long sec = t.tv_sec;
    // Hours do not wrap at 24 and the fraction is hundredths; 3725 s and 500000 us give
    // "01:02:05.50".
    snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.2lld", sec / 3600, (sec / 60) % 60,
             sec % 60, static_cast<long long>(t.tv_usec / 10000));
    return text;
}

int64_t timeval_diff_ms(const timeval& a, const timeval& b) {
    int64_t us = (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
                 (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
    // The result is b minus a, truncated toward zero to whole milliseconds.
    return us / 1000;
}

time_t utc_time(time_t* out) {
    // gmtoffset is set once at start-up, so this adds a fixed shift to the current clock.
    time_t now = time(nullptr) + static_cast<time_t>(gmtoffset);
    if (out) *out = now;
    return now;
}

int mode_parse(std::string_view s) {
    // Position 0 is the file-type letter and positions 1 to 9 the permission letters; "-rwxr-x---"
    // gives 0750, and an "s" in the user execute place gives 04100.
    if (s.size() < 10) return 0;
    struct Bit {
        char letter;
        int mode;
    };
    // Per position 1-9: the plain letter, then the special letter that also sets a high bit.
    static constexpr std::array<std::array<Bit, 2>, 9> kBits = {{
        {{{'r', 0400}, {0, 0}}},
        {{{'w', 0200}, {0, 0}}},
        {{{'x', 0100}, {'s', 04100}}},
        {{{'r', 040}, {0, 0}}},
        {{{'w', 020}, {0, 0}}},
        {{{'x', 010}, {'S', 02010}}},
        {{{'r', 04}, {0, 0}}},
        {{{'w', 02}, {0, 0}}},
        {{{'x', 01}, {'t', 01001}}},
    }};
    int mode = 0;
    for (size_t i = 0; i < kBits.size(); ++i) {
        for (const Bit& bit : kBits[i])
            if (bit.letter && s[i + 1] == bit.letter) mode |= bit.mode;
    }
    return mode;
}

std::string ftpport_create(const sockaddr_in& address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
    unsigned port = ntohs(address.sin_port);
    char text[64];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%u,%u", b[0], b[1], b[2], b[3], port >> 8, port & 255);
    return text;
}

// Only exactly six comma-separated decimal fields of one to three digits, each at most 255, give
// an address; any other input gives none.
std::optional<sockaddr_in> ftpport_parse(std::string_view s) {
    std::array<unsigned, 6> n{};
    size_t count = 0;
    size_t pos = 0;
    while (true) {
        size_t end = std::min(s.find(',', pos), s.size());
        std::string_view piece = s.substr(pos, end - pos);
        // count reaching six here means a seventh field exists, which rejects the input.
        if (count == n.size() || piece.empty() || piece.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        n[count++] = value;
        if (end == s.size()) break;
        pos = end + 1;
    }
    if (count != n.size()) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The fifth and sixth fields are the port's high and low bytes, so 19 and 137 give port 5001.
    address.sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
    auto* b = reinterpret_cast<unsigned char*>(&address.sin_addr.s_addr);
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(n[i]);
    return address;
}

std::string path_to_url(std::string_view path) {
    std::vector<std::string> pieces = string_break(path, '/');
    std::string out = misc_texts::kRootLink;
    // A path of "/" or "" yields only the root link.
    if (pieces.size() == 1 && pieces[0].empty()) return out;
    std::string cumulative = "/";
    for (const std::string& p : pieces) {
        cumulative += p;
        cumulative += '/';
        out += misc_texts::kDirLinkOpen;
        // Each link target is the cumulative path ending in '/', so "/a/b" links to "/a/" and
        // "/a/b/"; flags 0 applies entity escaping only.
        out += string_to_html(cumulative, 0);
        out += misc_texts::kDirLinkMiddle;
        out += string_to_html(p, 0);
        out += misc_texts::kDirLinkClose;
    }
    return out;
}
