// URL commands: parsing, extraction from a request, the Referer redirect, and putting the labels
// back into the URLs the client is sent to.
#include "http/urlcommand.h"

#include <cstdio>

#include "http/access_record.h"
#include "http/access_rights.h"
#include "http/answer.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/urlcommand_texts.h"
#include "logging/log.h"
#include "net/socket.h"
#include "runtime/options.h"

using header_strings::iequals;
using header_strings::istarts_with;

namespace {

constexpr std::string_view kPrefix = urlcommand_texts::kLabelPrefix;

/// Parses the label at the start of `text`: its length up to and including the ".", or 0 when
/// the text does not begin with a whole label.
size_t label_parse(std::string_view text, UrlCommand& command) {
    if (!istarts_with(text, kPrefix)) return 0;
    const size_t dot = text.find('.', kPrefix.size());
    if (dot == std::string_view::npos) return 0;
    std::string_view label = text.substr(kPrefix.size(), dot - kPrefix.size());
    const size_t open = label.find('[');
    command.name.assign(label.substr(0, open));
    if (open != std::string_view::npos) {
        std::string_view options = label.substr(open + 1);
        command.options.assign(options.substr(0, options.find(']')));
        command.has_options = true;
    }
    return dot + 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Percent-decoding only: in a URL a "+" is a plus, and command options use it.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int high = -1, low = -1;
        if (text[i] == '%' && i + 2 < text.size() && (high = hex_value(text[i + 1])) >= 0 &&
            (low = hex_value(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

/// How many characters of `raw` decode to its first `decoded` characters.
size_t raw_length_of(std::string_view raw, size_t decoded) {
    size_t i = 0;
    for (size_t n = 0; n < decoded && i < raw.size(); ++n) {
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
            hex_value(raw[i + 2]) >= 0)
            i += 3;
        else
            ++i;
    }
    return i;
}

/// Sets the value of the first header line of that name, as the pages and variables show it.
void header_line_set(HttpHeader& header, std::string_view name, const std::string& value) {
    for (HeaderLine& line : header.headers)
        if (iequals(line.name, name)) {
            line.value = value;
            return;
        }
}

/// The labels in front of a Host header value; the value keeps the rest.
UrlCommandList from_host_header(HttpHeader& request) {
    UrlCommandList commands = url_command_parse(request.host_header);
    if (!commands.empty()) header_line_set(request, "Host", request.host_header);
    return commands;
}

/// The labels of an origin-form request without a Host header: its first path segment,
/// decoded; the path then starts at its second "/".
UrlCommandList from_first_segment(HttpHeader& request) {
    if (request.path.empty() || request.path.front() != '/') return {};
    const size_t end = request.path.find('/', 1);
    std::string segment = percent_decode(
        std::string_view(request.path).substr(1, end == std::string::npos ? end : end - 1));
    UrlCommandList commands = url_command_parse(segment);
    if (commands.empty()) return commands;
    request.path = end == std::string::npos ? std::string("/") : request.path.substr(end);
    return commands;
}

/// The labels in front of the request's own host. The URL is rebuilt without them, and a Host
/// header that carries them too loses them (the pages show what the server is sent).
UrlCommandList from_request_host(HttpHeader& request) {
    UrlCommandList commands = url_command_parse(request.host);
    if (commands.empty()) return commands;
    if (request.host.empty()) {
        // Nothing but labels: there is no host left to reach.
        request.host = "invalid";
    }
    header_complete(request);
    from_host_header(request);
    return commands;
}

/// The Referer's labels. The Referer is rebuilt as the URL it was without them: its own scheme,
/// and the rest of the text as it came, so that the server sees an ordinary Referer.
UrlCommandList from_referer(HttpHeader& request) {
    if (request.referer.empty()) return {};
    const size_t sep = request.referer.find("://");
    const size_t start = sep == std::string::npos ? 0 : sep + 3;
    std::string_view raw = std::string_view(request.referer).substr(start);
    std::string decoded = percent_decode(raw);
    const size_t before = decoded.size();
    UrlCommandList commands = url_command_parse(decoded);
    if (commands.empty()) return commands;
    const size_t taken = raw_length_of(raw, before - decoded.size());
    request.referer.erase(start, taken);
    header_line_set(request, "Referer", request.referer);
    return commands;
}

/// The host a redirect names: the request line's, or the Host header's without its port.
std::string request_host(const HttpHeader& request) {
    if (!request.host.empty()) return request.host;
    std::string_view value = header_strings::trim_blanks(request.host_header);
    if (!value.empty() && value.front() == '[')
        return std::string(value.substr(0, value.find(']') + 1));
    return std::string(value.substr(0, value.find(':')));
}

unsigned request_port(const HttpHeader& request) {
    if (!request.host.empty() || request.type != HEADER_ORIGIN) return request.port;
    std::string_view value = header_strings::trim_blanks(request.host_header);
    const size_t close = value.find(']');
    const size_t colon = value.find(':', close == std::string_view::npos ? 0 : close);
    if (colon == std::string_view::npos) return 80;
    unsigned port = 0;
    for (char c : value.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return 80;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port > 0 && port <= 65535 ? port : 80;
}

}  // namespace

UrlCommandList url_command_parse(std::string& text) {
    UrlCommandList list;
    size_t taken = 0;
    while (list.size() < URL_COMMAND_MAX) {
        UrlCommand command;
        const size_t length = label_parse(std::string_view(text).substr(taken), command);
        if (length == 0) break;
        taken += length;
        // An empty name ("xx--.") names nothing; the label still goes.
        if (!command.name.empty()) list.push_back(std::move(command));
    }
    text.erase(0, taken);
    return list;
}

const UrlCommand* url_command_find(const UrlCommandList& list, std::string_view name) {
    for (const UrlCommand& command : list)
        if (iequals(command.name, name)) return &command;
    return nullptr;
}

std::string url_command_create(const UrlCommandList& list) {
    std::string text;
    for (const UrlCommand& command : list) {
        text += kPrefix;
        text += command.name;
        if (command.has_options) {
            text += '[';
            text += command.options;
            text += ']';
        }
        text += '.';
    }
    return text;
}

void url_command_log(const UrlCommandList& list) {
    if (!(options().loglevel & LOG_URLCOMMAND)) return;
    for (const UrlCommand& command : list) {
        if (command.has_options)
            putlog(LOG_URLCOMMAND, urlcommand_texts::kLogWithOptions, command.name.c_str(),
                   command.options.c_str());
        else
            putlog(LOG_URLCOMMAND, urlcommand_texts::kLog, command.name.c_str());
    }
}

void url_command_extract(ClientConnection& connection) {
    Transaction& txn = connection.txn;
    txn.url_commands.clear();
    txn.referer_commands.clear();
    if (!txn.request) return;
    HttpHeader& request = *txn.request;
    if (request.type == HEADER_ORIGIN)
        txn.url_commands =
            request.host_header.empty() ? from_first_segment(request) : from_host_header(request);
    else if (request.type == HEADER_ABSOLUTE)
        txn.url_commands = from_request_host(request);
    UrlCommandList from_ref = from_referer(request);
    if (from_ref.empty() || !txn.url_commands.empty()) return;
    const bool names_host = !request.host.empty() || !request.host_header.empty();
    if (!iequals(request.method, "GET") || !names_host)
        txn.url_commands = std::move(from_ref);
    else
        txn.referer_commands = std::move(from_ref);
}

UrlCommandCheck url_command_check(ClientConnection& connection) {
    Transaction& txn = connection.txn;
    if (!(txn.access_flags & ACCESS_URL_COMMANDS)) {
        const size_t dropped = txn.url_commands.size() + txn.referer_commands.size();
        if (dropped > 0)
            putlog(LOG_URLCOMMAND | LOG_SECURITY, urlcommand_texts::kDiscarded,
                   connection.ip.c_str(), static_cast<int>(dropped));
        txn.url_commands.clear();
        txn.referer_commands.clear();
        return UrlCommandCheck::Continue;
    }
    if (txn.referer_commands.empty() || !txn.request) return UrlCommandCheck::Continue;
    const HttpHeader& request = *txn.request;
    std::string location = request.protocol + "://" + url_command_create(txn.referer_commands) +
                           request_host(request) + ":" + std::to_string(request_port(request)) +
                           request.path;
    putlog(LOG_URLCOMMAND, urlcommand_texts::kRedirect, connection.ip.c_str(), location.c_str());
    answer_redirect(connection, 302, location);
    access_log_refusal(connection, 400, urlcommand_texts::kSecurityFilter,
                       urlcommand_texts::kInvalidCommand);
    return UrlCommandCheck::Redirected;
}

std::string url_command_add(const ClientConnection& connection, std::string_view url) {
    const Transaction& txn = connection.txn;
    if (txn.url_commands.empty() || !txn.request) return std::string(url);
    const HttpHeader& request = *txn.request;
    const std::string labels = url_command_create(txn.url_commands);
    std::string out;
    const size_t sep = url.find("://");
    if (sep != std::string_view::npos) {
        out.append(url.substr(0, sep + 3)).append(labels).append(url.substr(sep + 3));
    } else {
        out = request.protocol + "://" + labels + request.host + ":" + std::to_string(request.port);
        if (url.empty() || url.front() != '/') {
            const size_t last = request.path.rfind('/');
            out += last == std::string::npos ? std::string("/") : request.path.substr(0, last + 1);
        }
        out.append(url);
    }
    // A cut URL would lead elsewhere: too long a one goes out as the server gave it.
    if (out.size() > URL_COMMAND_URL_MAX) return std::string(url);
    return out;
}

void bypass_check(ClientConnection& connection) {
    Transaction& txn = connection.txn;
    if (!(txn.access_flags & ACCESS_BYPASS)) return;
    const UrlCommand* command = url_command_find(txn.url_commands, "bypass");
    if (!command) return;
    if (!command->has_options) {
        txn.bypass_mask = 0xFFFFFFFFu;
        return;
    }
    static constexpr std::pair<char, uint32_t> kLetters[] = {
        {'f', BYPASS_URL_FILTER}, {'h', BYPASS_HEADER},  {'m', BYPASS_MIME},
        {'r', BYPASS_REDIRECT},  {'c', BYPASS_COOKIE},  {'w', BYPASS_REWRITE},
        {'p', BYPASS_FORWARD},   {'k', BYPASS_KEYWORD}, {'d', BYPASS_DNSBL},
        {'a', BYPASS_ANTIVIRUS},
    };
    bool set = true;
    for (char c : command->options) {
        if (c == '+' || c == '-') {
            set = c == '+';
            continue;
        }
        for (auto [letter, bit] : kLetters)
            if (letter == c)
                txn.bypass_mask = set ? (txn.bypass_mask | bit) : (txn.bypass_mask & ~bit);
    }
}
