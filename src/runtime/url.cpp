// URLs: the URL record's parser and printer, the one form of hosts and paths that patterns meet,
// and form encoding.
#include "runtime/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "runtime/text.h"

namespace {

// Longest user name accepted and longest password kept, in bytes.
constexpr size_t kMaxUserInfo = 128;
constexpr size_t kMaxPath = 2047;

/// Port number of 1 to 5 digits up to 65535, or none.
std::optional<int> parse_port(std::string_view digits) {
    // Five digits cannot overflow int before the range check, and "65536" is still rejected; an
    // empty port, as in "host:", fails the whole parse.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

/// Splits "user:password" into the record; false when there is no password or the user name is
/// too long. A longer password is cut.
bool parse_userinfo(std::string_view userinfo, Url& url) {
    // Splits at the first colon, so "a:b:c" gives user "a" and password "b:c"; "bob" alone fails.
    size_t sep = userinfo.find(':');
    if (sep == std::string_view::npos || sep > kMaxUserInfo) return false;
    url.user = std::string(userinfo.substr(0, sep));
    url.password = std::string(userinfo.substr(sep + 1, kMaxUserInfo));
    return true;
}

}  // namespace

int protocol_port(std::string_view scheme) {
    std::string lower(scheme);
    string_tolower(lower);
    if (lower == "http") return 80;
    if (lower == "ftp") return 21;
    return 0;
}

// Removes every space and control byte anywhere in the string; bytes from 128 up stay, since the
// comparison is unsigned.
void url_strip(std::string& s) {
    std::erase_if(s, [](char c) { return static_cast<unsigned char>(c) < '!'; });
}

std::string url_path_fix(std::string_view path) {
    // Cut to kMaxPath, then at the first '#', so no fragment reaches the path.
    path = path.substr(0, std::min(path.size(), kMaxPath));
    path = path.substr(0, path.find('#'));
    std::string fixed(path);
    url_strip(fixed);
    return fixed;
}

std::optional<Url> url_parse(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 < 2) return std::nullopt;
    Url url;
    url.protocol = std::string(text.substr(0, colon));
    string_tolower(url.protocol);
    // The two characters after the colon are the slashes of "://".
    std::string_view rest = text.substr(colon + 3);
    // Authority runs to the first '/' after the scheme, or to the end, so a '@' in the path never
    // counts as user info.
    std::string_view authority = rest.substr(0, rest.find('/'));
    size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        if (!parse_userinfo(authority.substr(0, at), url)) return std::nullopt;
        // Both views lose the same prefix, keeping authority a prefix of rest, which the path step
        // below relies on.
        rest.remove_prefix(at + 1);
        authority.remove_prefix(at + 1);
    }
    // Only a colon of the authority starts a port: a colon in the path is part of the path.
    size_t port_colon = authority.find(':');
    if (port_colon != std::string_view::npos) {
        std::optional<int> port = parse_port(authority.substr(port_colon + 1));
        if (!port) return std::nullopt;
        url.port = *port;
    } else {
        url.port = protocol_port(url.protocol);
    }
    url.host = std::string(authority.substr(0, port_colon));
    url_strip(url.host);
    string_tolower(url.host);
    url.path = authority.size() < rest.size() ? url_path_fix(rest.substr(authority.size())) : "/";
    return url;
}

std::string url_hide_password(std::string_view text) {
    const size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::string(text);
    const size_t start = scheme + 3;
    const std::string_view authority = text.substr(start, text.find('/', start) - start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(text);
    std::string hidden(text.substr(0, start + colon + 1));
    hidden += '*';
    hidden += text.substr(start + at);
    return hidden;
}

std::string url_create(const Url& url) {
    return url.protocol + "://" + url.host + ":" + std::to_string(url.port) + url.path;
}

namespace {

/// Whether text can only be a numeric IPv4 form (digits, dots and hex digits after "0x").
bool numeric_ipv4_form(std::string_view text) {
    // The leading digit keeps names such as "cafe" away from inet_aton; lower case suffices
    // because host_normalise lowers first.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'x' || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

std::string host_normalise(std::string_view host) {
    std::string out(host);
    string_tolower(out);
    // One trailing dot is dropped; a lone "." stays.
    if (out.size() > 1 && out.back() == '.') out.pop_back();
    if (out.size() > 2 && out.front() == '[' && out.back() == ']') {
        in6_addr address6{};
        std::string inner = out.substr(1, out.size() - 2);
        char text[INET6_ADDRSTRLEN];
        // A valid bracketed IPv6 address is reprinted short, "[0:0:0:0:0:0:0:1]" becoming "[::1]";
        // an invalid one is only lower-cased.
        if (inet_pton(AF_INET6, inner.c_str(), &address6) == 1 &&
            inet_ntop(AF_INET6, &address6, text, sizeof text) != nullptr)
            out = std::string("[") + text + "]";
        return out;
    }
    in_addr address{};
    if (numeric_ipv4_form(out) && inet_aton(out.c_str(), &address) != 0) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) out = text;
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

/// Decodes the escapes of unreserved characters, which mean the same written either way, and
/// writes the others in upper case. One pass, as a server decodes: "%2573" stays as it is.
std::string percent_normalise(std::string_view text) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after '%'; a short or non-hex escape is copied as is. E.g. "%7e"
        // becomes "~", "%2f" becomes "%2F".
        const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = high < 0 ? -1 : hex_value(text[i + 2]);
        if (low < 0) {
            out += text[i];
            continue;
        }
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        if (is_unreserved(byte)) {
            out += static_cast<char>(byte);
        } else {
            out += '%';
            out += kHex[static_cast<size_t>(high)];
            out += kHex[static_cast<size_t>(low)];
        }
        i += 2;
    }
    return out;
}

/// Drops the last segment of out with the "/" before it.
void segment_pop(std::string& out) {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
}

/// RFC 3986 5.2.4 remove_dot_segments.
std::string dot_segments_remove(std::string_view in) {
    constexpr std::string_view kRoot = "/";
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = kRoot;
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            segment_pop(out);
        } else if (in == "/..") {
            in = kRoot;
            segment_pop(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Moves the first segment with its leading slash; "/a/b/../c/./d" ends as "/a/c/d".
            const size_t next = in.find('/', in.front() == '/' ? 1 : 0);
            const std::string_view segment = in.substr(0, next);
            out += segment;
            in.remove_prefix(segment.size());
        }
    }
    return out;
}

}  // namespace

std::string path_normalise(std::string_view path) {
    const size_t query = path.find('?');
    std::string decoded = percent_normalise(path.substr(0, query));
    // "//secret" names what "/secret" names to most servers; merged before the dot segments,
    // so that "/a/..//secret" cannot leave an empty segment behind.
    std::string merged;
    merged.reserve(decoded.size());
    for (char c : decoded)
        if (c != '/' || merged.empty() || merged.back() != '/') merged += c;
    std::string out = dot_segments_remove(merged);
    // Example: "/a/%2e%2e//b?x=%7e" decodes to "/a/..//b", merges to "/a/../b", becomes "/b", and
    // ends "/b?x=~".
    if (query != std::string_view::npos) out += percent_normalise(path.substr(query));
    return out;
}

std::string url_encode(std::string_view s, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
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

// '+' becomes a space and "%41" becomes "A"; a '%' as the last byte is copied as is.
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
