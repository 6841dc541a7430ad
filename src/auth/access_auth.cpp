// The authentication stage: reads the client's credentials header, admits or refuses the
// request through the access section, and prepares the refusal page or the login challenge.
#include <algorithm>

#include "auth/access.h"
#include "auth/access_texts.h"
#include "auth/password_cache.h"
#include "config/general.h"
#include "http/access_record.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "runtime/base64.h"
#include "templates/template.h"

using namespace access_texts;
using header_strings::iequals;

namespace {

/// Decoded Basic credentials hold at most this many bytes; a longer header is refused.
constexpr size_t kDecodedMax = 8191;
/// Longest scheme word taken from a credentials header.
constexpr size_t kSchemeMax = 9;

AccessSsoExchange sso_exchange = nullptr;

/// What the stage works with for one request.
struct AuthContext {
    const AccessSection* access = nullptr;  ///< the section the stage acts for
    AccessClient client;
    bool origin = false;  ///< origin form: 401 and WWW-Authenticate instead of 407
    bool ntlm = false;
    std::string realm;
};

/// The credentials header the request may use, or none.
const std::string* credentials_header(const HttpHeader& request, const AuthContext& context) {
    if (!context.origin)
        return request.proxy_authorization.empty() ? nullptr : &request.proxy_authorization;
    // An Authorization header is for the proxy only when the request names no other host.
    auto names_proxy = [&](const std::string& host) {
        return host.empty() || iequals(host, context.realm);
    };
    if (request.authorization.empty() || !names_proxy(request.host_header) ||
        !names_proxy(request.host))
        return nullptr;
    return &request.authorization;
}

void response_set(ClientConnection& connection, std::unique_ptr<HttpHeader> response,
                  std::unique_ptr<Filebuf> body) {
    connection.txn.response = std::move(response);
    connection.txn.body = std::move(body);
    // Nobody has been admitted: the record names no user.
    connection.txn.logentry.username = "-";
}

void challenge(ClientConnection& connection, const AuthContext& context, int code) {
    set_access_error_code(connection, code);
    response_set(connection, auth_header(context.origin, context.ntlm, context.realm), nullptr);
}

/// The page of a template as a prepared response: the template's own status, else fallback.
void page_response(ClientConnection& connection, std::string_view name, int fallback) {
    int code = -1;
    auto body = template_page(connection, name, &code);
    auto header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->status = code > 0 ? code : fallback;
    header->content_type = body && body->content_type ? *body->content_type : "text/html";
    header->cache_control = "no-cache";
    if (!body) body = std::make_unique<Filebuf>();
    header->content_length = body->size();
    header->flags |= HEADER_FLAG_LENGTH;
    response_set(connection, std::move(header), std::move(body));
}

/// The "password" URL command of an admitted client that may use URL commands: purges the
/// user's cache entries and prepares the report. True when it answered. Only the client's own
/// verified login may be flushed: any client could otherwise empty every user's entries and
/// send each of their requests to PAM or the directory again.
bool password_command(ClientConnection& connection) {
    if (!(connection.txn.access_flags & ACCESS_URL_COMMANDS)) return false;
    auto command = std::find_if(
        connection.txn.url_commands.begin(), connection.txn.url_commands.end(),
        [](const UrlCommand& c) { return c.name == "password" && !c.options.empty(); });
    if (command == connection.txn.url_commands.end()) return false;
    // A host name reaches the proxy in lower case: the name is compared without case, and the
    // entries flushed are those of the login as it was verified.
    if (connection.verified_user.empty() || !iequals(command->options, connection.verified_user)) {
        putlog(LOG_SECURITY | LOG_WARNINGS, kFlushRefused, connection.ip.c_str(),
               command->options.c_str());
        set_access_error_code(connection, 1);
        access_block(connection);
        return true;
    }
    const std::string& user = connection.verified_user;
    int removed = password_cache_flush_user(user);
    putlog(LOG_SECURITY | LOG_WARNINGS, kFlushed, connection.ip.c_str(), removed, user.c_str());
    connection.txn.variables["USERNAME"] = user;
    connection.txn.variables["PASSCOUNT"] = std::to_string(removed);
    report_password_change(connection);
    return true;
}

/// The request goes on: the error record is cleared, unless the password command answers it.
int admitted(ClientConnection& connection) {
    unset_access_error_code(connection);
    return password_command(connection) ? 1 : 0;
}

int pending_or_admitted(ClientConnection& connection, const AuthContext& context, int code) {
    if (!(connection.auth_flags & AUTH_PENDING)) return admitted(connection);
    connection.keepalive_client = false;
    challenge(connection, context, code);
    return 1;
}

int auth_anonymous(ClientConnection& connection, const AuthContext& context) {
    if (!context.access->check_and_setup(connection, context.client)) {
        access_block(connection);
        return 1;
    }
    // The client address is counted with the finished request (statincr_ipaddresses), not here.
    if (!(connection.auth_flags & AUTH_PENDING)) return admitted(connection);
    if (context.ntlm && connection.sso_state == SsoState::LoggedIn) {
        access_directory_profiles(connection, connection.sso_user);
        context.access->check_and_setup(connection, context.client, connection.sso_user,
                                        connection.sso_user);
        if (!(connection.auth_flags & AUTH_PENDING)) return admitted(connection);
        putlog(LOG_SECURITY | LOG_WARNINGS, kBlockedUser, connection.ip.c_str(),
               connection.sso_user.c_str());
    }
    const HttpHeader& request = *connection.txn.request;
    connection.keepalive_client = (request.flags & HEADER_FLAG_AUTH) != 0;
    challenge(connection, context, context.origin ? 3 : 2);
    return 1;
}

/// Basic credentials: 1 or 0 as the stage returns, or -1 when the value is not usable.
int auth_basic(ClientConnection& connection, const AuthContext& context, std::string_view encoded) {
    std::string decoded;
    if (from64tobits(encoded, decoded, kDecodedMax) < 0) {
        // A value too long to decode is refused; a malformed short one counts as absent.
        if (encoded.size() / 4 * 3 <= kDecodedMax) return -1;
        putlog(LOG_SECURITY | LOG_WARNINGS, kCredentialsTooLong, connection.ip.c_str(),
               static_cast<int>(kDecodedMax));
        connection.keepalive_client = false;
        challenge(connection, context, 4);
        connection.txn.logentry.status = context.origin ? 401 : 407;
        return 1;
    }
    size_t colon = decoded.find(':');
    if (decoded.size() <= 3 || colon == std::string::npos) return -1;
    std::string user = decoded.substr(0, colon);
    std::string password = decoded.substr(colon + 1);
    access_directory_profiles(connection, user);
    context.access->check_and_setup(connection, context.client, user, password);
    return pending_or_admitted(connection, context, context.origin ? 3 : 2);
}

int auth_sso(ClientConnection& connection, const AuthContext& context, const std::string& value) {
    if (connection.sso_state != SsoState::LoggedIn) {
        if (sso_exchange != nullptr) sso_exchange(connection, value, *context.access);
        connection.auth_flags |= AUTH_PENDING;
    }
    if (connection.sso_state == SsoState::LoggedIn) {
        access_directory_profiles(connection, connection.sso_user);
        context.access->check_and_setup(connection, context.client, connection.sso_user,
                                        connection.sso_user);
        if (connection.auth_flags & AUTH_PENDING)
            putlog(LOG_SECURITY | LOG_WARNINGS, kNtlmDenied, connection.ip.c_str(),
                   connection.sso_user.c_str());
    }
    return pending_or_admitted(connection, context, 8);
}

/// A credentials header: 1 or 0 as the stage returns, or -1 when it cannot be used.
int auth_with_header(ClientConnection& connection, const AuthContext& context,
                     const std::string& value) {
    size_t space = value.find(' ');
    if (space == std::string::npos) {
        putlog(LOG_SECURITY | LOG_ERRORS, kInvalidHeader, connection.ip.c_str());
        return -1;
    }
    std::string_view scheme =
        space <= kSchemeMax ? std::string_view(value).substr(0, space) : std::string_view();
    std::string_view rest = std::string_view(value).substr(space + 1);
    if (scheme.starts_with("Basic")) {
        connection.auth_scheme = AuthScheme::Basic;
        return auth_basic(connection, context, rest);
    }
    if (scheme.starts_with("NTLM"))
        connection.auth_scheme = AuthScheme::Ntlm;
    else if (scheme.starts_with("Negotiate"))
        connection.auth_scheme = AuthScheme::Negotiate;
    else
        return -1;
    if (!context.ntlm) return -1;
    return auth_sso(connection, context, value);
}

}  // namespace

Verdict access_auth(void* self, ClientConnection* connection, Filebuf* body) {
    (void)body;
    if (self == nullptr || connection == nullptr || !connection->txn.request)
        return Verdict::Continue;
    const HttpHeader& request = *connection->txn.request;
    AuthContext context;
    context.access = static_cast<const AccessSection*>(self);
    context.client = access_client(*connection);
    context.origin = request.type == HEADER_ORIGIN;
    context.ntlm = context.access->is_ntlm_enabled(connection->config);
    context.realm = proxy_hostname(connection->config);
    const std::string* header = credentials_header(request, context);
    if (header != nullptr) {
        int result = auth_with_header(*connection, context, *header);
        if (result >= 0) return result == 1 ? Verdict::Stop : Verdict::Continue;
    }
    // No usable credentials: the request is judged as anonymous, so a header the proxy cannot
    // read never admits a client that no entry was tested for.
    return auth_anonymous(*connection, context) == 1 ? Verdict::Stop : Verdict::Continue;
}

void access_set_sso_exchange(AccessSsoExchange exchange) {
    sso_exchange = exchange;
}

void access_block(ClientConnection& connection) {
    putlog(LOG_SECURITY | LOG_WARNINGS, kAccessDenied, connection.ip.c_str());
    // A refusal is never answered as a success: a template without its own status answers 403.
    page_response(connection, "noaccess", 403);
}

void report_password_change(ClientConnection& connection) {
    page_response(connection, "password", 200);
    access_log_own_answer(connection, connection.txn.response->status, LOG_CACHE_MISS);
    connection.txn.logentry.size = connection.txn.body ? connection.txn.body->size() : 0;
}

void set_access_error_code(ClientConnection& connection, int code) {
    const AccessError& row = code >= 1 && code <= 8 ? kErrors[code - 1] : kOtherError;
    connection.txn.variables.erase("FILTER");
    connection.txn.variables.erase("REASON");
    connection.txn.variables["FILTER"] = kRestrictionsFilter;
    connection.txn.variables["REASON"] = row.variable;
    LogEntry& log = connection.txn.logentry;
    log.filter_name = kRestrictionsFilter;
    log.size = 0;
    log.set_peercode(LOG_PEER_DIRECT);
    log.peer = "filtrella";
    log.set_cachecode(LOG_CACHE_DENIED);
    log.status = row.status;
    log.filter_reason = row.reason;
}

void unset_access_error_code(ClientConnection& connection) {
    connection.txn.variables.erase("FILTER");
    connection.txn.variables.erase("REASON");
    LogEntry& log = connection.txn.logentry;
    log.set_cachecode(0);
    log.set_peercode(0);
    log.peer = "-";
    log.size = 0;
    // Status 0 leaves the record to the response that is still to come.
    log.status = 0;
    log.filter_name = "-";
    log.filter_reason = "-";
}
