// The client side of the NTLM and Negotiate handshake: challenges and the next request of the
// same connection, and the Negotiate loop through the proxy's own acceptor.
#include "auth/ntlm.h"

#include "auth/access.h"
#include "auth/negotiate.h"
#include "auth/negotiate_texts.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/header_texts.h"
#include "http/urlcommand.h"
#include "logging/log.h"
#include "net/socket.h"
#include "runtime/base64.h"
#include "runtime/options.h"

using namespace negotiate_texts;

namespace {

/// Longest scheme word of a credentials header.
constexpr size_t kSchemeMax = 15;

bool origin_form(const ClientConnection& connection) {
    return connection.txn.request && connection.txn.request->type == HEADER_ORIGIN;
}

const char* scheme_name(const ClientConnection& connection) {
    return connection.auth_scheme == AuthScheme::Ntlm ? kNtlm : kNegotiate;
}

/// Makes a request read during the handshake the one being served. It is moved into the
/// existing record, so references to the request held by the pipeline stay valid.
void request_replace(ClientConnection& connection, std::unique_ptr<HttpHeader> next) {
    if (next->chunked)
        next->flags |= HEADER_FLAG_HAS_BODY;
    else if (next->content_length == 0)
        next->flags &= ~HEADER_FLAG_HAS_BODY;
    connection.txn.upload_size = next->content_length;
    // The body of the request now served has a time limit of its own, started when it is read.
    connection.txn.request_deadline = MessageDeadline{};
    *connection.txn.request = std::move(*next);
    // What the pipeline took from the first request is taken again from the one now served.
    if (header_strings::iequals(connection.txn.request->method, "HEAD"))
        connection.txn.flags |= CONN_HEAD;
    else
        connection.txn.flags &= ~CONN_HEAD;
    url_command_extract(connection);
    // The pipeline redoes the rest (the request-header stage, the site's categories, the
    // profiles, the body's plan) before the request goes further.
    connection.txn.flags |= CONN_REQUEST_REPLACED;
}

std::unique_ptr<HttpHeader> challenge_header(const ClientConnection& connection) {
    bool www = origin_form(connection);
    auto header = header_new();
    header->type = HEADER_RESPONSE;
    header->version = 2;
    header->status = www ? 401 : 407;
    header->flags |= HEADER_FLAG_LENGTH;
    header->content_length = 0;
    header->headers.push_back(
        HeaderLine{1, www ? "WWW-Authenticate" : "Proxy-Authenticate", connection.sso_challenge});
    header->headers.push_back(
        HeaderLine{1, header_texts::kProxySupport, header_texts::kSessionBased});
    return header;
}

/// The client's token for Negotiate, decoded; false when the header carries none usable.
bool negotiate_token(ClientConnection& connection, std::string& token) {
    const std::string* value = sso_credentials(connection);
    std::string_view scheme, text;
    if (value == nullptr || !sso_split(*value, scheme, text)) return false;
    if (!header_strings::iequals(scheme, kNegotiate)) return false;
    if (from64tobits(text, token, kSsoTokenMax) < 0 || token.empty()) return false;
    // A raw NTLM message inside Negotiate is the authentication service's to answer.
    static constexpr std::string_view kNtlmSignature{"NTLMSSP\0", 8};
    if (token.size() > 8 && std::string_view(token).substr(0, 8) == kNtlmSignature) {
        putlog(LOG_DEBUG, kNtlmToken, __func__, __LINE__, static_cast<unsigned char>(token[8]));
        return false;
    }
    return true;
}

}  // namespace

const std::string* sso_credentials(const ClientConnection& connection) {
    if (!connection.txn.request) return nullptr;
    const HttpHeader& request = *connection.txn.request;
    const std::string& value =
        request.type == HEADER_ORIGIN ? request.authorization : request.proxy_authorization;
    return value.empty() ? nullptr : &value;
}

bool sso_split(std::string_view value, std::string_view& scheme, std::string_view& token) {
    size_t space = value.find(' ');
    if (space == std::string_view::npos || space > kSchemeMax) return false;
    scheme = value.substr(0, space);
    token = value.substr(space + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    return true;
}

bool send_auth_request_to_client(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    connection.keepalive_client = true;
    if (request.flags & HEADER_FLAG_HAS_BODY) {
        putlog(LOG_REQUESTS | LOG_WARNINGS, kMustDiscard, __func__, __LINE__);
        // Exactly this request's body is dropped, so the next request starts where it ends.
        if (!http_transfer_discard(connection, SIDE_CLIENT)) {
            connection.keepalive_client = false;
            return false;
        }
        request.flags &= ~HEADER_FLAG_HAS_BODY;
    }
    if (header_send(*challenge_header(connection), connection, SIDE_CLIENT, HEADER_TO_CLIENT) < 0)
        return false;
    std::string block;
    std::unique_ptr<HttpHeader> next;
    if (header_get(connection, SIDE_CLIENT, connection.timeout, block) == HeaderError::None)
        next = http_header_parse_request(block);
    if (!next) {
        putlog(LOG_ERRORS, kNoResponse, connection.ip.c_str());
        connection.keepalive_client = false;
        return false;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, kClientResponse, connection.ip.c_str(), header_dump_line(block).c_str());
    request_replace(connection, std::move(next));
    if (sso_credentials(connection) == nullptr) {
        putlog(LOG_WARNINGS, kNullHeaders, connection.ip.c_str(), connection.requests,
               header_dump_line(block).c_str());
        connection.keepalive_client = false;
        return false;
    }
    return true;
}

bool try_kerberos_authentication(ClientConnection& connection) {
    GssAuth auth;
    for (int leg = 0; leg < kSsoLegsMax; ++leg) {
        std::string token;
        if (!negotiate_token(connection, token)) return false;
        switch (auth.accept(token)) {
            case GssStep::Complete:
                putlog(LOG_SECURITY, kUserAuthenticated, __func__, __LINE__, auth.user().c_str());
                connection.sso_user = auth.user();
                connection.sso_state = SsoState::LoggedIn;
                return true;
            case GssStep::Failed:
                // The header is a credential: it is never written to the log.
                putlog(LOG_ERRORS, kCouldNotValidate, connection.ip.c_str(), __func__, __LINE__,
                       kTokenMasked);
                return false;
            case GssStep::Continue:
                break;
        }
        connection.sso_challenge = std::string(kNegotiate) + " " + auth.output();
        putlog(LOG_SECURITY, kContinuation, __func__, __LINE__, kTokenMasked);
        if (!send_auth_request_to_client(connection)) return false;
    }
    putlog(LOG_SECURITY | LOG_WARNINGS, kTooManyLegs, connection.ip.c_str(), kNegotiate,
           kSsoLegsMax);
    return false;
}

void ntlm_communicate(ClientConnection& connection, const std::string& header_value,
                      const AccessSection& access) {
    (void)header_value;
    bool established = false;
    if (kerberos_ready())
        established = try_kerberos_authentication(connection);
    else
        putlog(LOG_SECURITY | LOG_WARNINGS, kNotSetup, connection.ip.c_str());
    if (established && connection.sso_state == SsoState::LoggedIn) {
        putlog(LOG_SECURITY, kAuthenticated, connection.ip.c_str(), scheme_name(connection),
               connection.requests, connection.sso_user.c_str());
        return;
    }
    if (ntlm_service_exchange(connection, access.auth_service()) &&
        connection.sso_state == SsoState::LoggedIn)
        putlog(LOG_SECURITY, kAuthenticated, connection.ip.c_str(), scheme_name(connection),
               connection.requests, connection.sso_user.c_str());
}
