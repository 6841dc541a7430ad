// Text helpers: case, splitting, searching, HTML escaping and byte counts for people.
#include "runtime/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Maps only 'A'-'Z' and leaves every other byte unchanged, bytes 128-255 included, whatever the
// locale; tolower from <cctype> would depend on the locale instead.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A plain range test, so the result does not depend on the locale or on whether char is signed.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void string_tolower(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

// Runs of ch produce empty pieces, and these are skipped. For example, "a,,b," split at ',' gives
// {"a","b"}, while ",,," gives {""}.
std::vector<std::string> string_break(std::string_view s, char ch) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(ch, pos);
        if (end == std::string_view::npos) end = s.size();
        if (end > pos) pieces.emplace_back(s.substr(pos, end - pos));
        // When no ch is left, end equals s.size(), so pos moves past the end and the loop stops.
        pos = end + 1;
    }
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

// An empty t matches at offset 0 of any s, the empty s included.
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

// Only the characters and the number of dots are checked, so the value and the length of each part
// are not bounded.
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

namespace {

void append_html_char(std::string& out, char c) {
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
        default:
            break;
    }
    out += c;
}

}  // namespace

std::string string_to_html(std::string_view s) {
    std::string out;
    // Leaves one eighth of extra room for the longer entities; the string still grows when more
    // room is needed.
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) append_html_char(out, c);
    return out;
}

// The thresholds are 1024, 1024² and 1024³ bytes, less one. For example, 1536 gives "1.5 KB" and
// 1048576 gives "1.0 MB". A negative n takes the bytes branch.
std::string filesize(int64_t n) {
    char text[64];
    double v = static_cast<double>(n);
    if (n < 1024)
        snprintf(text, sizeof text, "%.1f B", v);
    else if (n <= 1048575)
        snprintf(text, sizeof text, "%.1f KB", v / 1024);
    else if (n <= 1073741823)
        snprintf(text, sizeof text, "%.1f MB", v / 1048576);
    else
        snprintf(text, sizeof text, "%.1f GB", v / 1073741824);
    // Builds the returned std::string from the terminated text in the buffer.
    return text;
}
