// Form arguments, the login cookie, the referring page and confined file names.
#include "web/interface_args.h"

#include <cctype>

#include "http/header_strings.h"
#include "runtime/base64.h"
#include "runtime/url.h"

using header_strings::istarts_with;

void CGIMap::parse(std::string_view text) {
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        size_t eq = piece.rfind('=');
        if (eq == std::string_view::npos) continue;
        std::string name = url_decode(piece.substr(0, eq), eq);
        std::string_view value = piece.substr(eq + 1);
        values_[name] = url_decode(value, value.size());
    }
}

const std::string& CGIMap::get(const std::string& name) const {
    static const std::string kNone;
    auto it = values_.find(name);
    return it == values_.end() ? kNone : it->second;
}

std::string CGIMap::names() const {
    std::string out;
    for (const auto& [name, value] : values_) {
        if (!out.empty()) out += '&';
        out += name;
    }
    return out;
}

InterfacePath interface_path(std::string_view rest, bool origin_form) {
    constexpr std::string_view kHost = "filtrella.cfg";
    InterfacePath out;
    if (origin_form && rest.size() > kHost.size() && istarts_with(rest.substr(1), kHost)) {
        rest.remove_prefix(1 + kHost.size());
        if (rest.empty() || rest.front() != '/') out.bare = true;
    }
    size_t q = rest.find('?');
    out.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
    if (out.path.empty()) out.path = "/";
    return out;
}

std::optional<std::string> cookie_find(const std::vector<std::string>& cookie_values,
                                       std::string_view name) {
    for (std::string_view value : cookie_values) {
        while (!value.empty()) {
            size_t semi = value.find(';');
            std::string_view pair = header_strings::trim_blanks(value.substr(0, semi));
            value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            if (header_strings::trim_blanks(pair.substr(0, eq)) == name)
                return std::string(header_strings::trim_blanks(pair.substr(eq + 1)));
        }
    }
    return std::nullopt;
}

namespace {

/// The host part that follows "http://" in an Origin or Referer: true when it is `host` on
/// `port` (given as ":port", or left out for 80) and is followed by what may follow it ("/" or
/// the end in a Referer, the end in an Origin).
bool names_host(std::string_view text, std::string_view host, unsigned port, bool origin) {
    constexpr std::string_view kScheme = "http://";
    if (host.empty() || !istarts_with(text, kScheme)) return false;
    text.remove_prefix(kScheme.size());
    if (!istarts_with(text, host)) return false;
    text.remove_prefix(host.size());
    unsigned named = 80;
    if (!text.empty() && text.front() == ':') {
        text.remove_prefix(1);
        size_t digits = 0;
        named = 0;
        // Five digits hold every port; more would only overflow.
        while (digits < text.size() && digits < 6 &&
               std::isdigit(static_cast<unsigned char>(text[digits])))
            named = named * 10 + static_cast<unsigned>(text[digits++] - '0');
        if (digits == 0 || digits > 5) return false;
        text.remove_prefix(digits);
    }
    if (named != port) return false;
    return text.empty() ? origin : (!origin && text.front() == '/');
}

}  // namespace

bool interface_referer_valid(const std::optional<std::string>& origin,
                             const std::optional<std::string>& referer, std::string_view proxy_host,
                             unsigned request_port) {
    constexpr std::string_view kHost = "filtrella.cfg";
    // The interface host counts on the port of an ordinary site, 80, as it is addressed. The
    // proxy's own name counts only with the port this request came in on: on another port
    // it is another service of the same machine, whose pages must not post here.
    constexpr unsigned kHostPort = 80;
    auto ours = [&](const std::string& text, bool is_origin) {
        return names_host(text, kHost, kHostPort, is_origin) ||
               names_host(text, proxy_host, request_port, is_origin);
    };
    // A browser sends Origin with every POST; "null" (a sandboxed or privacy-hiding page) says
    // nothing, so the Referer decides then.
    if (origin && *origin != "null") return ours(*origin, true);
    return referer && ours(*referer, false);
}

namespace {

bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> config_path_confined(std::string_view name,
                                                std::string_view configfile) {
    size_t slash = configfile.rfind('/');
    std::string folder =
        slash == std::string_view::npos ? "." : std::string(configfile.substr(0, slash));
    if (folder.empty()) folder = "/";
    if (plain_name(name))
        return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
    size_t last = name.rfind('/');
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view dir = name.substr(0, last);
    if (dir.empty()) dir = "/";
    if (dir != folder || !plain_name(name.substr(last + 1))) return std::nullopt;
    return std::string(name);
}

std::string query_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::optional<BasicLogin> basic_login_parse(std::string_view authorization) {
    constexpr std::string_view kScheme = "Basic";
    if (!istarts_with(authorization, kScheme)) return std::nullopt;
    authorization.remove_prefix(kScheme.size());
    if (authorization.empty() || (authorization.front() != ' ' && authorization.front() != '\t'))
        return std::nullopt;
    authorization = header_strings::trim_blanks(authorization);
    std::string pair;
    // An interface user and password fit in far less; a longer value is no login of ours.
    constexpr size_t kMaxLogin = 4096;
    if (authorization.empty() || from64tobits(authorization, pair, kMaxLogin) < 0)
        return std::nullopt;
    size_t colon = pair.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicLogin{pair.substr(0, colon), pair.substr(colon + 1)};
}
