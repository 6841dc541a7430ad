// Texts of the Negotiate and NTLM logins.
#pragma once

namespace negotiate_texts {

// Takes the configured principal, or kNull when none was given.
inline constexpr const char* kPrincipal = "GSS setup: Kerberos Service Principal: %s";
inline constexpr const char* kPrincipalDerived =
    "GSS setup: Kerberos Service Principal: %s [derived from hostname]";
// Takes the calling function, its source position and the principal.
inline constexpr const char* kPrincipalDemanded = "%s:%d service principal name demanded: %s";
inline constexpr const char* kGethostname = "%s:%d: gethostname: [%d:%s]";
inline constexpr const char* kGetaddrinfo = "%s:%d: hostname: %s getaddrinfo:%d:%s";
// These two texts end in a newline of their own, unlike the others.
inline constexpr const char* kGetnameinfo =
    "%s:%d: error while resolving ip address with getnameinfo: %s\n";
inline constexpr const char* kHostname = "GSS setup: hostname: %s";
inline constexpr const char* kNoHostname =
    "%s:%d: Local hostname could not be determined. Please specify the service principal\n";
inline constexpr const char* kImportDerived =
    "GSS Setup: service_principal HAS NOT been defined: calling gss_import_name for derived "
    "service principal: %s";
inline constexpr const char* kImportConfigured =
    "GSS Setup: calling gss_import_name for service principal: %s";
inline constexpr const char* kImportNoName =
    "GSS Setup: calling gss_import_name with GSS_C_NO_NAME";
inline constexpr const char* kAcquireFailed = "security: kerberos: failed: %s for %s";
// Takes the failed GSS operation, its source position and the joined major and minor status texts.
inline constexpr const char* kGssError = "Kerberos: %s:%d failed: %s";
// Compared with the -K value without regard to case; a match means any key of the keytab may be
// used.
inline constexpr const char* kNoName = "GSS_C_NO_NAME";
inline constexpr const char* kNull = "NULL";

inline constexpr const char* kNotSetup = "[IP:%s] kerberos: not setup";
// Takes the client address, the function, its source position and the user.
inline constexpr const char* kAuthenticated = "[IP:%s] kerberos: %s:%d %s authenticated";
inline constexpr const char* kUserAuthenticated = "kerberos: %s:%d: User %s authenticated";
inline constexpr const char* kContinuation = "%s:%d: continuation needed: %s";
inline constexpr const char* kContinuationNoToken =
    "%s:%d: continuation needed, but no token generated";
// Takes the function, its source position and the NTLM message type found in the token.
inline constexpr const char* kNtlmToken = "%s:%d: received type %d NTLM token";
inline constexpr const char* kCouldNotValidate = "[IP:%s] %s:%d could not validate: %s";
// Takes the function, its source position, the handshake state and the challenge text.
inline constexpr const char* kChallengeState = "%s:%d: state:%d  challenge:[%s]";
inline constexpr const char* kMustDiscard = "%s:%d must recieve the POSTDATA and discard it";
inline constexpr const char* kNoResponse = "[IP:%s] no response from client";
inline constexpr const char* kNullHeaders =
    "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved:\n%s";
inline constexpr const char* kClientResponse =
    "[IP:%s] client authentication response headers:\n%s";
/// Replaces a token in the log lines that would otherwise carry it.
inline constexpr const char* kTokenMasked = "***";
/// Logged when a handshake needs more legs than one request may take.
inline constexpr const char* kTooManyLegs = "[IP:%s] %s: login took more than %d steps";

// A keep-alive GET for /authenticate: the first two arguments are the service's host, the third
// the client address for X-Forwarded-For, and the last the full Proxy-Authorization value.
inline constexpr const char* kServiceRequest =
    "GET http://%s/authenticate HTTP/1.1\r\nHost: %s\r\nX-Forwarded-For: %s\r\n"
    "Proxy-Authorization: %s\r\nConnection: Keep-Alive\r\n\r\n";
inline constexpr const char* kWriteFailed = "[IP:%s] [%s:%d] %s:socket write failed";
inline constexpr const char* kReadFailed = "[IP:%s] [%s:%d] %s:socket read failed";
inline constexpr const char* kServiceHeader = "[IP:%s] auth service:\n%s";
inline constexpr const char* kCorrupted = "[IP:%s] [%s:%d] %s:response corrupted";
// Takes the function, its source position, the scheme name, the service's status code and the
// challenge.
inline constexpr const char* kResponseCode = "%s:%d: %s response code:%d challenge: %s";
inline constexpr const char* kServiceAuthenticated =
    "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]";
inline constexpr const char* kOtherCode = "code:%d challenge: %s";
// Takes the scheme name and a connection number.
inline constexpr const char* kCreating = "creating new %s connection:%d";
inline constexpr const char* kConnectFailed = "[IP:%s] connection failed to %s:%d";
inline constexpr const char* kCanNot =
    "[IP:%s] alternative authentication CAN NOT be attempted: %s does not resolve";
inline constexpr const char* kWill = "[IP:%s] alternative authentication WILL be attempted at %s";
/// A service answer that cannot be a login: an unusable user name or challenge.
inline constexpr const char* kServiceRefused = "[IP:%s] auth service %s: unusable answer refused";

// Scheme names, used in the headers and log lines of both logins.
inline constexpr const char* kNtlm = "NTLM";
inline constexpr const char* kNegotiate = "Negotiate";

}  // namespace negotiate_texts
