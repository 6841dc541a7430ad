// Redirector: rewrites URLs by regular-expression substitution, answering with a 302, changing
// the request in place, or rewriting the Location of a server's redirect.
#include "filters/redirect.h"

#include <algorithm>

#include "config/profile.h"
#include "filters/redirect_texts.h"
#include "http/access_record.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/urlcommand.h"
#include "logging/log.h"
#include "net/socket.h"
#include "runtime/assert.h"
#include "runtime/text.h"
#include "runtime/url.h"
#include "templates/template.h"

using namespace redirect_texts;

namespace {

using T = FieldType;

const std::vector<FieldSpec> kRedirectGlobals{
    {0, "enabled", T::BOOL},
};

const std::vector<FieldSpec> kRedirectItems{
    {0, "enabled", T::BOOL},
    {1, "comment", T::STRING},
    {2, "ldap_profiles", T::STRING_LIST},
    {3, "profiles", T::STRING_LIST},
    {4, "pattern", T::STRING},
    {5, "replacement", T::STRING},
    {6, "port", T::INT},
    {7, "mode", T::STRING_SELECT_ONE},
    {8, "coding", T::STRING_SELECT_MANY},
    {9, "apply_to", T::STRING_SELECT_ONE},
};

Redirect redirect_from_item(const Item& item) {
    const FieldVector& f = item.fields;
    Redirect entry;
    entry.enabled = f[0].value != 0;
    entry.comment = f[1].text;
    entry.ldap_profiles = f[2].strings;
    entry.profiles = f[3].strings;
    entry.pattern = f[4].text;
    // An empty pattern or one that does not compile (logged by the wrapper) disables the entry.
    if (!entry.pattern.empty())
        entry.expression = reg_sub_compile(entry.pattern, REGEX_SUB_DEFAULT);
    entry.replacement = f[5].text;
    entry.port = f[6].value;
    entry.mode = f[7].value;
    entry.coding = static_cast<uint32_t>(f[8].value);
    entry.apply_to = f[9].value;
    return entry;
}

/// Whether a new URL may go into a request line or a Location header: no control byte, no
/// blank. URL-decoding before the match, or a variable's value, could otherwise carry CR LF
/// into a header.
bool url_is_safe(std::string_view url) {
    if (url.empty()) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

/// "scheme://host/path" of a request, or its path when it names no host.
std::string request_subject(const HttpHeader& request, const std::string& path) {
    if (request.host.empty()) return path;
    return request.protocol + "://" + request.host + path;
}

/// The entry's match in the subject (decoded first when the entry says so), or none.
std::optional<RegexMatch> entry_match(const Redirect& entry, const std::string& subject) {
    if (subject.empty()) return std::nullopt;
    const std::string decoded =
        (entry.coding & REDIRECT_DECODE_FIRST) ? url_decode(subject, subject.size()) : subject;
    return reg_sub_exec(*entry.expression, decoded);
}

bool entry_applies(const Redirect& entry, const ClientConnection& connection, bool response) {
    if (!entry.enabled || !entry.expression) return false;
    if (!profile_find(connection.ldap_profiles, entry.ldap_profiles) ||
        !profile_find(connection.profiles, entry.profiles))
        return false;
    return entry.apply_to == REDIRECT_BOTH ||
           entry.apply_to == (response ? REDIRECT_LOCATION : REDIRECT_REQUEST);
}

/// The decision of the first matching entry.
struct Decision {
    std::string url;
    int port = -1;
    int mode = 0;
};

/// Refuses a request whose new URL cannot be used.
int refuse_request(ClientConnection& connection, const std::string& subject) {
    putlog(LOG_REDIRECT | LOG_WARNINGS, kUnsafe, connection.ip.c_str(), subject.c_str());
    connection.keepalive_client = false;
    template_send(connection, "badrequest", 400);
    access_log_refusal(connection, 400, kLogFilter, kLogReason);
    return 1;
}

/// The URL commands of the request survive its redirect: their labels go right after the new
/// URL's "://", or in front of it when it names no scheme. A path alone stays on the host, and
/// thereby with the commands. A URL the labels would make too long goes without them.
std::string commands_kept(const ClientConnection& connection, const std::string& url) {
    const UrlCommandList& commands = connection.txn.url_commands;
    if (commands.empty() || url.empty() || url.front() == '/') return url;
    const std::string labels = url_command_create(commands);
    const size_t scheme = url.find("://");
    const size_t at = scheme == std::string::npos ? 0 : scheme + 3;
    std::string out = url.substr(0, at) + labels + url.substr(at);
    return out.size() > URL_COMMAND_URL_MAX ? url : out;
}

int send_redirect(ClientConnection& connection, const std::string& subject,
                  const std::string& url) {
    putlog(LOG_REDIRECT, kRequestRedirect, connection.ip.c_str(), subject.c_str(), url.c_str());
    auto answer = header_new();
    answer->type = HEADER_RESPONSE;
    answer->version = 2;
    answer->status = 302;
    answer->location = commands_kept(connection, url);
    answer->content_length = 0;
    answer->flags |= HEADER_FLAG_LENGTH;
    // A request body nobody read would be taken for the next request.
    if (connection.txn.request->flags & HEADER_FLAG_HAS_BODY) connection.keepalive_client = false;
    access_log_own_answer(connection, 302, LOG_CACHE_MISS);
    header_send(*answer, connection, SIDE_CLIENT, HEADER_TO_CLIENT);
    if (connection.client) connection.client->flush();
    return 1;
}

int rewrite_in_place(ClientConnection& connection, const std::string& subject,
                     const Decision& decision) {
    std::optional<RedirectTarget> target = redirect_target_parse(decision.url);
    if (!target) return refuse_request(connection, subject);
    HttpHeader& request = *connection.txn.request;
    HttpHeader changed = request;
    if (target->scheme) changed.protocol = *target->scheme;
    if (target->host) changed.host = *target->host;
    if (target->port) changed.port = *target->port;
    changed.path = target->path;
    if (decision.port != -1) changed.port = static_cast<unsigned>(decision.port);
    // The URL is what parents, the cache and the logs go by: it is rebuilt with the parts.
    if (!changed.host.empty() && !header_complete(changed))
        return refuse_request(connection, subject);
    request = std::move(changed);
    if (request.host.empty()) {
        putlog(LOG_REDIRECT, kRewrittenPath, connection.ip.c_str(), subject.c_str(),
               request.path.c_str());
        return 0;
    }
    if (request.type == HEADER_ORIGIN) {
        putlog(LOG_HEADER | LOG_WARNINGS, "%s", kNowProxy);
        request.type = HEADER_ABSOLUTE;
    }
    putlog(LOG_REDIRECT, kRewritten, connection.ip.c_str(), subject.c_str(),
           request.protocol.c_str(), request.host.c_str(), request.path.c_str());
    return 0;
}

}  // namespace

std::string redirect_coding_apply(std::string_view url, uint32_t coding) {
    if (!(coding & (REDIRECT_ENCODE | REDIRECT_DECODE))) return std::string(url);
    size_t scheme = url.find("://");
    size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (slash == std::string_view::npos) return std::string(url);
    std::string_view rest = url.substr(slash + 1);
    std::string out(url.substr(0, slash + 1));
    out +=
        (coding & REDIRECT_ENCODE) ? url_encode(rest, rest.size()) : url_decode(rest, rest.size());
    return out;
}

std::optional<RedirectTarget> redirect_target_parse(std::string_view url) {
    RedirectTarget target;
    std::string_view rest = url;
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        std::string name(url.substr(0, scheme));
        string_tolower(name);
        if (name.empty()) return std::nullopt;
        target.scheme = std::move(name);
        rest = url.substr(scheme + 3);
    }
    if (!target.scheme && !rest.empty() && rest.front() == '/') {
        target.path = std::string(rest);
        return target;
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    size_t search_from = !authority.empty() && authority.front() == '[' ? authority.find(']') : 0;
    if (search_from == std::string_view::npos) return std::nullopt;
    if (size_t colon = authority.find(':', search_from); colon != std::string_view::npos) {
        std::string_view digits = authority.substr(colon + 1);
        unsigned port = 0;
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
        target.port = port;
        authority = authority.substr(0, colon);
    }
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    target.host = host_normalise(authority);
    return target;
}

RedirectSection::RedirectSection() : SettingsSection("redirect", 0) {
    publish(settings_build());
}

RedirectSection::RedirectSection(const tinyxml2::XMLDocument& schema)
    : SettingsSection(schema, "redirect", 0) {
    publish(settings_build());
}

const std::vector<FieldSpec>& RedirectSection::global_layout() {
    return kRedirectGlobals;
}
const std::vector<FieldSpec>& RedirectSection::item_layout() {
    return kRedirectItems;
}

std::shared_ptr<const RedirectSettings> RedirectSection::settings_build() const {
    FRELLA_ASSERT(globals.size() >= kRedirectGlobals.size());
    FRELLA_ASSERT(!subsections.empty());
    FRELLA_ASSERT(subsections[0].fields.size() >= kRedirectItems.size());
    auto s = std::make_shared<RedirectSettings>();
    s->enabled = globals[0].value;
    for (const auto& item : subsections[0].items) s->entries.push_back(redirect_from_item(item));
    return s;
}

void RedirectSection::update() {
    publish(settings_build());
}

int RedirectSection::redirect_do(ClientConnection& connection, bool response) const {
    if (connection.txn.bypass_mask & BYPASS_REDIRECT) return 0;
    if (!connection.txn.request || (response && !connection.txn.response)) return 0;
    const HttpHeader& request = *connection.txn.request;
    const std::string subject =
        response ? connection.txn.response->location : request_subject(request, request.path);
    if (subject.empty()) return 0;
    // A request's subject is also tried with its path normalised, so that an escape, a dot
    // segment or a doubled slash does not slip past a pattern. The URL as sent is tried first:
    // a request that matched before builds its new URL from the path it came with.
    std::string normalised;
    if (!response) {
        normalised = request_subject(request, path_normalise(request.path));
        if (normalised == subject) normalised.clear();
    }
    const VariableLookup variables = [&connection](const std::string& name) {
        return connection_variable(connection, name);
    };
    std::optional<Decision> decision;
    {
        const SettingsView<RedirectSettings> current = settings(connection.config);
        if (current->enabled == 0) return 0;
        for (const Redirect& entry : current->entries) {
            if (!entry_applies(entry, connection, response)) continue;
            std::optional<RegexMatch> match = entry_match(entry, subject);
            if (!match) match = entry_match(entry, normalised);
            if (!match) continue;
            decision = Decision{reg_sub_parse(*match, entry.replacement, variables), entry.port,
                                entry.mode};
            decision->url = redirect_coding_apply(decision->url, entry.coding);
            break;
        }
    }
    if (!decision) return 0;
    if (response) {
        if (!url_is_safe(decision->url)) {
            putlog(LOG_REDIRECT | LOG_WARNINGS, kUnsafe, connection.ip.c_str(), subject.c_str());
            return 0;
        }
        putlog(LOG_REDIRECT, kResponseRedirect, connection.ip.c_str(), subject.c_str(),
               decision->url.c_str());
        connection.txn.response->location = decision->url;
        return 0;
    }
    if (!url_is_safe(decision->url)) return refuse_request(connection, subject);
    if (decision->mode == 1) return send_redirect(connection, subject, decision->url);
    return rewrite_in_place(connection, subject, *decision);
}

Verdict redirect_request_run(void* self, ClientConnection* connection, Filebuf*) {
    return static_cast<const RedirectSection*>(self)->redirect_do(*connection, false) == 1
               ? Verdict::Stop
               : Verdict::Continue;
}

Verdict redirect_response_run(void* self, ClientConnection* connection, Filebuf*) {
    const HttpHeader& response = *connection->txn.response;
    if ((response.status == 301 || response.status == 302) && !response.location.empty())
        static_cast<const RedirectSection*>(self)->redirect_do(*connection, true);
    return Verdict::Continue;
}
