// Negotiate (Kerberos wrapped in SPNEGO) accepted inside the proxy through the GSS-API of the
// Kerberos 5 library. The library's own SPNEGO mechanism unwraps and wraps the tokens.
#pragma once

#include <memory>
#include <string>
#include <string_view>

/// Acquires the acceptor credentials once at start-up. principal is the -K value: empty for
/// "HTTP@" and the local canonical host name, "GSS_C_NO_NAME" (any case) for any key of the
/// keytab, otherwise a principal used unchanged. 0 when Kerberos is ready, -1 otherwise.
int setup_gss_service_name(const std::string& principal);
/// Whether acceptor credentials were acquired.
bool kerberos_ready();
/// The local host's canonical name, or empty.
std::string gethost_name();
/// Logs a failed GSS call with the texts of its major and minor status; true when major holds
/// a calling or routine error.
bool check_gss_err(unsigned major, unsigned minor, const char* operation, int line);

enum class GssStep { Complete, Continue, Failed };

/// One Negotiate exchange: the security context lives across the legs of one handshake and is
/// released with the object.
class GssAuth {
public:
    GssAuth();
    ~GssAuth();
    GssAuth(const GssAuth&) = delete;
    GssAuth& operator=(const GssAuth&) = delete;

    /// One leg with the client's decoded token. Complete: user() names the client; Continue:
    /// output() is the token to send back; Failed: the exchange cannot go on.
    GssStep accept(std::string_view token);
    /// The base64 text of the reply token of the last leg (may be empty).
    const std::string& output() const { return output_; }
    const std::string& user() const { return user_; }

private:
    struct Context;
    std::unique_ptr<Context> context_;
    std::string output_;
    std::string user_;
};
