// NTLM towards a parent proxy that demands it: the negotiate (type 1) and authenticate (type 3)
// messages built with libntlm, and the handshake on the server connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct ClientConnection;

/// "NTLM " and the base64 type 1 message for user and domain.
std::string ntlm_negotiate_header(const std::string& user, const std::string& domain);
/// "NTLM " and the base64 type 3 message answering a Proxy-Authenticate value "NTLM <type 2>";
/// none when the value is no type 2 message that fits the library's message record.
std::optional<std::string> ntlm_authenticate_header(std::string_view challenge,
                                                    const std::string& user,
                                                    const std::string& password);
/// Logs in to a parent configured with an NTLM domain before the request goes out, so that a
/// request body is sent once, with the credentials: a bodiless GET with the type 1 message, and
/// the type 3 message left in the request's proxy credentials. False when the parent gave no
/// usable challenge (its answer is then dropped and the request goes out without them).
bool ntlm_parent_login(ClientConnection& connection);
/// Answers the parent's 407 "NTLM": a bodiless GET with the type 1 message, then the request
/// itself again with the type 3 message. True when the request was sent again.
bool send_ntlm_response(ClientConnection& connection);
