// The NTLM and Negotiate login of a client: the handshake inside one request, first through the
// proxy's own Kerberos acceptor, then relayed to the authentication service.
#pragma once

#include <string>
#include <string_view>

class AccessSection;
struct AuthService;
struct ClientConnection;

/// Most challenge legs one request's handshake may take before the client is refused.
inline constexpr int kSsoLegsMax = 4;
/// Largest decoded token taken from a client.
inline constexpr size_t kSsoTokenMax = 64 * 1024;

/// The exchange for one request, run by the authentication stage when the client sends NTLM or
/// Negotiate and is not yet logged in. On success the connection has `sso_state` LoggedIn and
/// `sso_user`; the request being served is then the handshake's last one (its body unread).
/// access names the authentication service.
void ntlm_communicate(ClientConnection& connection, const std::string& header_value,
                      const AccessSection& access);

/// The in-process Negotiate loop: true when the user is established.
bool try_kerberos_authentication(ClientConnection& connection);

/// The exchange relayed to the authentication service: true when the user is established (an
/// unreachable or misbehaving service never establishes anyone).
bool ntlm_service_exchange(ClientConnection& connection, const AuthService& service);

/// Sends `sso_challenge` to the client (401 for an origin-form request, 407 otherwise) after
/// reading and dropping the body of the request it answers, then reads the client's next
/// request, which becomes the connection's request. False when the exchange cannot go on.
bool send_auth_request_to_client(ClientConnection& connection);

/// The credentials header of the connection's request for the proxy, or none.
const std::string* sso_credentials(const ClientConnection& connection);
/// Splits "Scheme token"; false when there is no space.
bool sso_split(std::string_view value, std::string_view& scheme, std::string_view& token);
