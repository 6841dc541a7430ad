// NTLM and Negotiate relayed to the authentication service: it performs the exchange with the
// domain and names the user. Its answers are checked before they reach a client or a login.
#include <algorithm>
#include <cstdio>

#include "auth/access.h"
#include "auth/ldap.h"
#include "auth/negotiate_texts.h"
#include "auth/ntlm.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "net/network.h"
#include "net/socket.h"
#include "runtime/base64.h"
#include "runtime/options.h"

using namespace negotiate_texts;

namespace {

/// Seconds the service has to accept a connection.
constexpr int kServiceConnectTimeout = 10;
/// Longest user name the service may return.
constexpr size_t kUserMax = 256;

const char* scheme_word(const ClientConnection& connection) {
    return connection.auth_scheme == AuthScheme::Ntlm ? kNtlm : kNegotiate;
}

/// The service connection takes the server slot for one exchange; whatever was there comes
/// back when the exchange ends.
class ServiceSlot {
public:
    explicit ServiceSlot(ClientConnection& connection)
        : connection_(connection),
          saved_(std::move(connection.server)),
          saved_key_(std::move(connection.server_key)) {}
    ~ServiceSlot() {
        if (connection_.server) connection_.server->flush();
        connection_.server = std::move(saved_);
        connection_.server_key = std::move(saved_key_);
    }
    ServiceSlot(const ServiceSlot&) = delete;
    ServiceSlot& operator=(const ServiceSlot&) = delete;

private:
    ClientConnection& connection_;
    std::unique_ptr<Socket> saved_;
    std::string saved_key_;
};

bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

/// A user name the service may vouch for: present, bounded and free of control bytes.
bool usable_user(std::string_view user) {
    return !user.empty() && user.size() <= kUserMax && printable(user);
}

/// A challenge the client may receive: "NTLM" or "Negotiate", a space and a base64 token that
/// decodes within the token bound.
bool usable_challenge(std::string_view challenge) {
    std::string_view scheme, token;
    if (!sso_split(challenge, scheme, token)) return false;
    if (!header_strings::iequals(scheme, kNtlm) && !header_strings::iequals(scheme, kNegotiate))
        return false;
    std::string decoded;
    return !token.empty() && from64tobits(token, decoded, kSsoTokenMax) > 0;
}

/// Reads the service's answer and drops its body; none when nothing usable came.
std::unique_ptr<HttpHeader> service_answer(ClientConnection& connection, const std::string& host,
                                           bool& closing) {
    std::string block;
    if (header_get(connection, SIDE_SERVER, connection.timeout, block) != HeaderError::None) {
        putlog(LOG_ERRORS, kReadFailed, connection.ip.c_str(), scheme_word(connection),
               connection.requests, host.c_str());
        connection.sso_state = SsoState::Failed;
        return nullptr;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, kServiceHeader, connection.ip.c_str(), header_dump_line(block).c_str());
    auto answer = http_header_parse_response(block);
    if (!answer) {
        putlog(LOG_ERRORS, kCorrupted, connection.ip.c_str(), scheme_word(connection),
               connection.requests, host.c_str());
        return nullptr;
    }
    // The body is dropped so that the next answer starts in step; one without a length ends
    // the connection.
    closing =
        answer->conn_keepalive == 0 || (!(answer->flags & HEADER_FLAG_LENGTH) && !answer->chunked);
    if (!closing) {
        std::swap(connection.txn.response, answer);
        closing = !http_transfer_discard(connection, SIDE_SERVER);
        std::swap(connection.txn.response, answer);
    }
    return answer;
}

/// How one exchange step with the service ended.
enum class ServiceStep {
    Established,  ///< the user is established
    Challenge,    ///< a challenge for the client is outstanding in `sso_challenge`
    Failed,       ///< the service refused, misbehaved or could not be reached
};

ServiceStep validate_auth_tracking(ClientConnection& connection, const AuthService& service) {
    const std::string* credentials = sso_credentials(connection);
    if (credentials == nullptr) return ServiceStep::Failed;
    // The peer's address, or a trusted downstream proxy's word for it: never what a client
    // claims for itself.
    AccessClient client = access_client(connection);
    const char* host = service.host.c_str();
    int length = snprintf(nullptr, 0, kServiceRequest, host, host, client.address.c_str(),
                          credentials->c_str());
    std::string request(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    snprintf(request.data(), request.size(), kServiceRequest, host, host, client.address.c_str(),
             credentials->c_str());
    request.pop_back();
    bool sent = length > 0 && connection.server->write(request) >= 0;
    if (sent) connection.server->flush();
    if (!sent || connection.server->failed()) {
        putlog(LOG_ERRORS, kWriteFailed, connection.ip.c_str(), scheme_word(connection),
               connection.requests, service.host.c_str());
        connection.sso_state = SsoState::Failed;
        return ServiceStep::Failed;
    }
    bool closing = false;
    auto answer = service_answer(connection, service.host, closing);
    if (!answer) return ServiceStep::Failed;
    const int status = answer->status;
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, kResponseCode, __func__, __LINE__, service.host.c_str(), status,
               kTokenMasked);
    if (status == 200 && usable_user(answer->proxy_authenticate)) {
        connection.sso_user = answer->proxy_authenticate;
        connection.sso_state = SsoState::LoggedIn;
        putlog(LOG_DEBUG, kServiceAuthenticated, connection.ip.c_str(), scheme_word(connection),
               connection.sso_user.c_str(), answer->location.c_str());
        // The service names the user's DN and groups as the domain knows them now: the cached
        // entry goes, so that the admission that follows reads the user's entry afresh.
        if (!answer->location.empty()) update_dn_cache(connection.sso_user);
        return ServiceStep::Established;
    }
    connection.sso_challenge.clear();
    if (status == 407 && !closing && usable_challenge(answer->proxy_authenticate)) {
        connection.sso_challenge = answer->proxy_authenticate;
        connection.sso_state = SsoState::Pending;
        return ServiceStep::Challenge;
    }
    if (status == 200 || status == 407)
        putlog(LOG_SECURITY | LOG_ERRORS, kServiceRefused, connection.ip.c_str(),
               service.host.c_str());
    else
        putlog(LOG_ERRORS, kOtherCode, status, kTokenMasked);
    return ServiceStep::Failed;
}

}  // namespace

bool ntlm_service_exchange(ClientConnection& connection, const AuthService& service) {
    if (service.host.empty() || service.port <= 0 || service.port > 65535) return false;
    ServiceSlot slot(connection);
    NetConnection connected = net_connect(service.host, service.port, kServiceConnectTimeout);
    if (connected.error == ConnectError::NoDns) {
        putlog(LOG_SECURITY | LOG_WARNINGS, kCanNot, connection.ip.c_str(), service.host.c_str());
        return false;
    }
    putlog(LOG_DEBUG, kWill, connection.ip.c_str(), service.host.c_str());
    if (connected.error != ConnectError::None) {
        putlog(LOG_DEBUG, kCreating, service.host.c_str(), -1);
        putlog(LOG_ERRORS, kConnectFailed, connection.ip.c_str(), service.host.c_str(),
               service.port);
        connection.sso_state = SsoState::Failed;
        return false;
    }
    putlog(LOG_DEBUG, kCreating, service.host.c_str(), connected.fd.get());
    connection.server = std::make_unique<Socket>(connected.fd.release());
    for (int leg = 0; leg < kSsoLegsMax; ++leg) {
        ServiceStep step = validate_auth_tracking(connection, service);
        if (step != ServiceStep::Challenge) return step == ServiceStep::Established;
        if (!send_auth_request_to_client(connection)) return false;
    }
    putlog(LOG_SECURITY | LOG_WARNINGS, kTooManyLegs, connection.ip.c_str(),
           scheme_word(connection), kSsoLegsMax);
    return false;
}
