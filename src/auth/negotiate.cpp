// Negotiate accepted through the GSS-API: start-up credentials and the legs of one exchange.
#include "auth/negotiate.h"

#include <gssapi/gssapi.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "auth/negotiate_texts.h"
#include "logging/log.h"
#include "runtime/base64.h"

using namespace negotiate_texts;

namespace {

/// Context acceptance is serialised: the replay cache and keytab are shared by all workers.
std::mutex krblock;
// Stays GSS_C_NO_NAME when the value is GSS_C_NO_NAME, so gss_acquire_cred is asked for default
// acceptor credentials that are not tied to one principal; otherwise setup_gss_service_name fills
// it through import_name.
gss_name_t server_name = GSS_C_NO_NAME;
// Filled once by setup_gss_service_name and passed to every gss_accept_sec_context call; it stays
// GSS_C_NO_CREDENTIAL if setup failed.
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
// Set only after credentials were acquired, and atomic because request workers read it through
// kerberos_ready while setup writes it.
std::atomic<bool> ready{false};
/// The texts of a status are cut to this many characters in the log.
constexpr size_t kStatusTextMax = 1023;

// Appends every message the library holds for one status code: gss_display_status hands them out
// one at a time, and a non-zero more asks for the next, so the loop runs until more is zero.
// Messages are joined with ". ", also onto text already in out, and a failing display call ends
// the loop.
void status_texts(std::string& out, OM_uint32 status, int type) {
    OM_uint32 more = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &more, &text))) break;
        if (!out.empty()) out.append(". ");
        out.append(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
    } while (more != 0);
}

/// The name of a GSS name as text, or empty.
std::string display_name(gss_name_t name) {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_display_name(&minor, name, &text, nullptr);
    // A name that cannot be displayed gives an empty string, which accept treats as a failed
    // exchange.
    if (check_gss_err(major, minor, "gss_display_name()", __LINE__)) return {};
    std::string out(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return out;
}

/// The principal to import: the configured one, or HTTP@ the host; empty when none is known.
std::string service_principal(const std::string& configured) {
    // A missing principal is also logged at warning level, since the name must then be built from
    // the host name.
    putlog(configured.empty() ? LOG_SECURITY | LOG_WARNINGS : LOG_SECURITY, kPrincipal,
           configured.empty() ? kNull : configured.c_str());
    if (!configured.empty()) {
        putlog(LOG_DEBUG, kPrincipalDemanded, __func__, __LINE__, configured.c_str());
        return configured;
    }
    std::string host = gethost_name();
    if (host.empty()) {
        putlog(LOG_SECURITY | LOG_ERRORS, kNoHostname, __func__, __LINE__);
        return {};
    }
    std::string principal = "HTTP@" + host;
    putlog(LOG_SECURITY, kPrincipalDerived, principal.c_str());
    return principal;
}

// Returns true with nothing imported when the value is GSS_C_NO_NAME, leaving server_name empty. A
// derived name is imported as a host-based service ("HTTP@host"). A configured name gets no name
// type, so the mechanism's default syntax applies.
bool import_name(const std::string& configured, const std::string& principal) {
    if (strcasecmp(configured.c_str(), kNoName) == 0) {
        putlog(LOG_DEBUG, kImportNoName);
        return true;
    }
    // The buffer only points at principal's bytes and is used during the call alone.
    gss_buffer_desc text{principal.size(), const_cast<char*>(principal.data())};
    gss_OID type = GSS_C_NO_OID;
    if (configured.empty()) {
        putlog(LOG_DEBUG, kImportDerived, principal.c_str());
        type = GSS_C_NT_HOSTBASED_SERVICE;
    } else {
        putlog(LOG_DEBUG, kImportConfigured, principal.c_str());
    }
    OM_uint32 minor = 0;
    OM_uint32 major = gss_import_name(&minor, &text, type, &server_name);
    return !check_gss_err(major, minor, "gss_import_name()", __LINE__);
}

}  // namespace

// Status words that carry only supplementary bits, such as GSS_S_CONTINUE_NEEDED, are not errors
// here and log nothing.
bool check_gss_err(unsigned major, unsigned minor, const char* operation, int line) {
    if (!GSS_ERROR(major)) return false;
    std::string text;
    status_texts(text, major, GSS_C_GSS_CODE);
    status_texts(text, minor, GSS_C_MECH_CODE);
    // Both status texts together are cut to kStatusTextMax characters, so one log line stays
    // bounded.
    if (text.size() > kStatusTextMax) text.resize(kStatusTextMax);
    putlog(LOG_SECURITY | LOG_ERRORS, kGssError, operation, line, text.c_str());
    return true;
}

std::string gethost_name() {
    std::array<char, 256> host{};
    // The last byte is kept out of the call, so with the zeroed array the name is terminated even
    // if gethostname truncates it.
    if (gethostname(host.data(), host.size() - 1) != 0) {
        putlog(LOG_ERRORS, kGethostname, __func__, __LINE__, errno, strerror(errno));
        return {};
    }
    addrinfo hints{};
    // Only the first result is used: its address is reverse-resolved to give the canonical name.
    // With flags 0, getnameinfo may return the numeric address when no name is found.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.data(), nullptr, &hints, &found);
    if (rc != 0) {
        putlog(LOG_ERRORS, kGetaddrinfo, __func__, __LINE__, host.data(), rc, gai_strerror(rc));
        return {};
    }
    std::array<char, NI_MAXHOST> name{};
    rc = getnameinfo(found->ai_addr, found->ai_addrlen, name.data(), name.size(), nullptr, 0, 0);
    freeaddrinfo(found);
    if (rc != 0) {
        putlog(LOG_ERRORS, kGetnameinfo, __func__, __LINE__, gai_strerror(rc));
        return {};
    }
    putlog(LOG_SECURITY, kHostname, name.data());
    return name.data();
}

int setup_gss_service_name(const std::string& configured) {
    // With GSS_C_NO_NAME, service_principal is skipped, so no host lookup runs and no principal is
    // logged.
    bool any_key = strcasecmp(configured.c_str(), kNoName) == 0;
    std::string principal = any_key ? configured : service_principal(configured);
    if (principal.empty()) return -1;
    if (!import_name(configured, principal)) return -1;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                       GSS_C_ACCEPT, &global_server_creds, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        check_gss_err(major, minor, "gss_acquire_cred()", __LINE__);
        putlog(LOG_SECURITY | LOG_ERRORS, kAcquireFailed, "Acquire_Server_Credentials",
               principal.c_str());
        return -1;
    }
    // Reached only when credentials were acquired; every failure above returns -1 with ready left
    // false.
    ready = true;
    return 0;
}

bool kerberos_ready() {
    return ready;
}

// Owns the security context handle across the legs of one handshake; the destructor deletes it
// only once a first leg has created it.
struct GssAuth::Context {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;

    ~Context() {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
};

GssAuth::GssAuth() : context_(std::make_unique<Context>()) {}
GssAuth::~GssAuth() = default;

// Each leg clears the previous reply. Only the library call is under krblock. A reply token is
// base64-encoded into output_, and the client name is displayed only when the context is complete.
GssStep GssAuth::accept(std::string_view token) {
    output_.clear();
    gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
    gss_buffer_desc reply = GSS_C_EMPTY_BUFFER;
    gss_name_t client = GSS_C_NO_NAME;
    gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
    OM_uint32 minor = 0;
    OM_uint32 major = 0;
    {
        std::lock_guard<std::mutex> lock(krblock);
        major = gss_accept_sec_context(&minor, &context_->context, global_server_creds, &input,
                                       GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr, &reply, nullptr,
                                       nullptr, &delegated);
    }
    OM_uint32 ignored = 0;
    // A leg with an empty reply token leaves output_ empty.
    if (reply.length > 0)
        output_ =
            to64frombits(std::string_view(static_cast<const char*>(reply.value), reply.length));
    gss_release_buffer(&ignored, &reply);
    // Delegated credentials are of no use to a proxy and are dropped at once.
    if (delegated != GSS_C_NO_CREDENTIAL) gss_release_cred(&ignored, &delegated);
    GssStep step = GssStep::Failed;
    if (check_gss_err(major, minor, "gss_accept_sec_context()", __LINE__)) {
        step = GssStep::Failed;
    } else if (major & GSS_S_CONTINUE_NEEDED) {
        if (output_.empty()) putlog(LOG_ERRORS, kContinuationNoToken, __func__, __LINE__);
        step = output_.empty() ? GssStep::Failed : GssStep::Continue;
    } else {
        // user_ is set only on completion; a client name that cannot be displayed makes the
        // exchange fail.
        user_ = display_name(client);
        step = user_.empty() ? GssStep::Failed : GssStep::Complete;
    }
    // The name handle is released on every outcome, after its text has been copied into user_.
    if (client != GSS_C_NO_NAME) gss_release_name(&ignored, &client);
    return step;
}
