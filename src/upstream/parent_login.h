// Basic credentials the proxy presents itself: a user and password carried in a URL it fetches,
// and the configured credentials of a parent proxy that answers 407.
#pragma once

struct ClientConnection;

/// Sends the request header to the server carrying the URL's user and password as Basic
/// Authorization, then takes the Authorization value away again. Returns 1, or -1 when the
/// header could not be written.
int authenicate_basic_response(ClientConnection& connection);
/// Answers a parent proxy's 407: Basic credentials when its Proxy-Authenticate begins with
/// "Basic" in any case (NTLM is answered by the NTLM module once it exists). 1 when the request
/// was sent again with credentials, 0 when the 407 is to be passed on, -1 when the server
/// connection failed on the way.
int proxy_authenticate(ClientConnection& connection);
/// Discards the rest of the 407 and sends the request header again with the parent's
/// configured credentials in Proxy-Authorization. 1, or -1 when it could not be sent.
int send_basic_response(ClientConnection& connection);
