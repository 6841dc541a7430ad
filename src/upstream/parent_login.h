// Basic credentials the proxy presents itself: a user and password carried in a URL it fetches,
// and the configured credentials of a parent proxy that answers 407.
#pragma once

#include <functional>

struct ClientConnection;

/// What became of a parent proxy's answer (parent_login).
enum class ParentLogin {
    None,      ///< no parent's 407: the answer goes on as it is
    Sent,      ///< the request went out again with credentials: read the next answer
    PassOn,    ///< not answered: the 407 goes on without the parent's challenge
    Refused,   ///< the parent refused the configured credentials: answer with an error page
    Failed,    ///< the server connection failed on the way
    BodyGone,  ///< the request's body went out as it arrived and cannot be sent again
};
/// Answers an HTTP parent's 407 with the route's credentials, once per request, so that a
/// wrong password never loops. A 407 that closes its connection is answered on a fresh one
/// (`reconnect`, false when none could be made). A request whose body has gone out as it arrived
/// cannot be sent again (BodyGone); a held body is sent again by the caller after Sent.
ParentLogin parent_login(ClientConnection& connection, bool keepalive, bool body_sent,
                         const std::function<bool()>& reconnect);

/// Sends the request header to the server carrying the URL's user and password as Basic
/// Authorization, then takes the Authorization value away again. True when the header was
/// written.
bool authenicate_basic_response(ClientConnection& connection);

/// What became of answering a parent's challenge (proxy_authenticate).
enum class ChallengeAnswer {
    Sent,    ///< the request went out again with credentials
    PassOn,  ///< no scheme this proxy answers, or NTLM gave nothing: the 407 is passed on
    Failed,  ///< the server connection failed on the way
};
/// Answers a parent proxy's 407: Basic credentials when its Proxy-Authenticate begins with
/// "Basic" in any case, NTLM when it begins with "NTLM".
ChallengeAnswer proxy_authenticate(ClientConnection& connection);
/// Discards the rest of the 407 and sends the request header again with the parent's
/// configured credentials in Proxy-Authorization. True when it was sent.
bool send_basic_response(ClientConnection& connection);
