// Basic credentials the proxy presents itself: a user and password carried in a URL it fetches,
// and the configured credentials of a parent proxy that answers 407.
#include <strings.h>

#include <functional>

#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "runtime/base64.h"
#include "upstream/parent_login.h"
#include "upstream/parent_login_texts.h"
#include "upstream/parent_ntlm.h"

// Authorization holds the URL's credentials only for this one header_send, so they do not stay on
// the request for later sends. A connection without a request gets false and nothing is written.
bool authenicate_basic_response(ClientConnection& connection) {
    if (!connection.txn.request) return false;
    HttpHeader& request = *connection.txn.request;
    request.authorization = basic_credentials(request.user, request.password);
    int64_t sent = header_send(request, connection, SIDE_SERVER, HEADER_TO_SERVER);
    request.authorization.clear();
    return sent >= 0;
}

bool send_basic_response(ClientConnection& connection) {
    if (!connection.txn.request) return false;
    // The 407's body must be read out before the request is sent again on the same connection.
    // When that read fails, the connection cannot carry the retry.
    if (connection.txn.response && !http_transfer_discard(connection, SIDE_SERVER)) return false;
    connection.txn.response.reset();
    // Proxy-Authorization is set only for this send and cleared afterwards, so later requests on
    // the route do not carry it when the parent has not asked for it.
    connection.txn.proxy_authorization =
        basic_credentials(connection.txn.proxy_user, connection.txn.proxy_password);
    int64_t sent = header_send(*connection.txn.request, connection, SIDE_SERVER, HEADER_TO_PARENT);
    connection.txn.proxy_authorization.clear();
    return sent >= 0;
}

ChallengeAnswer proxy_authenticate(ClientConnection& connection) {
    if (!connection.txn.response || connection.txn.response->proxy_authenticate.empty())
        return ChallengeAnswer::PassOn;
    const std::string& challenge = connection.txn.response->proxy_authenticate;
    // NTLM is matched as a case-sensitive prefix, and Basic in any case. An NTLM attempt that
    // fails gives PassOn, but a failed Basic send gives Failed.
    if (challenge.compare(0, 4, "NTLM") == 0) {
        putlog(LOG_ADVICE, parent_login_texts::kGotNtlm, connection.ip.c_str());
        return send_ntlm_response(connection) ? ChallengeAnswer::Sent : ChallengeAnswer::PassOn;
    }
    if (challenge.size() >= 5 && strncasecmp(challenge.c_str(), "Basic", 5) == 0)
        return send_basic_response(connection) ? ChallengeAnswer::Sent : ChallengeAnswer::Failed;
    return ChallengeAnswer::PassOn;
}

ParentLogin parent_login(ClientConnection& connection, bool keepalive, bool body_sent,
                         const std::function<bool()>& reconnect) {
    Transaction& txn = connection.txn;
    // Only a 407 on an HTTP parent route is handled here. Any other status or route returns None
    // and the answer is left as it is.
    if (!txn.response || txn.response->status != 407 || txn.proxy_type != ProxyType::Http)
        return ParentLogin::None;
    const bool configured = !txn.proxy_user.empty() && !txn.proxy_password.empty();
    // CONN_PARENT_AUTHED records that credentials already went out for this request. A second 407
    // therefore means they were refused, and it is not answered again.
    if (txn.flags & CONN_PARENT_AUTHED) {
        if (!configured) return ParentLogin::PassOn;
        putlog(LOG_ERRORS | LOG_FORWARD, parent_login_texts::kCredentialsRefused,
               connection.ip.c_str(), txn.proxy_host.c_str(), txn.proxy_port);
        return ParentLogin::Refused;
    }
    // The client's own Proxy-Authorization was meant for this proxy: only the route's
    // credentials go to the parent. Without them the parent's challenge reaches the client.
    if (!configured) return ParentLogin::PassOn;
    // This is checked before the connection is touched, because a body that has already streamed
    // out cannot be sent again.
    if (body_sent) return ParentLogin::BodyGone;
    if (!keepalive) {
        // The challenge's connection ends with it: read it out and answer on a fresh one.
        if (!http_transfer_discard(connection, SIDE_SERVER)) return ParentLogin::Failed;
        // The 407 that was read out is marked as an empty, length-framed body. The discard that
        // comes before the resend, now on the fresh connection, then has nothing left to read.
        txn.response->chunked = 0;
        txn.response->content_length = 0;
        txn.response->flags |= HEADER_FLAG_LENGTH;
        if (!reconnect()) return ParentLogin::Failed;
    }
    const ChallengeAnswer answered = proxy_authenticate(connection);
    if (answered == ChallengeAnswer::Sent) {
        txn.flags |= CONN_PARENT_AUTHED;
        return ParentLogin::Sent;
    }
    // PassOn with no response left means the NTLM leg got no parseable answer, so there is no 407
    // to pass on.
    if (answered == ChallengeAnswer::Failed || !txn.response) return ParentLogin::Failed;
    // The challenge is dropped so that the 407 reaches the client without the parent's scheme.
    txn.response->proxy_authenticate.clear();
    return ParentLogin::PassOn;
}
