// NTLM towards a parent proxy, built on libntlm's message functions.
#include "upstream/parent_ntlm.h"

#include <ntlm.h>
#include <strings.h>

#include <cstring>
#include <mutex>

#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/log.h"
#include "runtime/base64.h"
#include "upstream/parent_login_texts.h"

namespace {

/// libntlm's builders keep no state of their own, but the process serialises them anyway:
/// older releases were not reentrant.
std::mutex ntlm_lock;
// The scheme prefix of both header values built here and of the challenge that is accepted; input
// is matched in any case.
constexpr std::string_view kNtlmPrefix = "NTLM ";
/// The fixed part of a type 2 message before its variable data.
constexpr size_t kChallengeHeader = offsetof(tSmbNtlmAuthChallenge, buffer);

// Encodes only the SmbLength bytes of the libntlm record, not the whole struct, as base64 after
// the prefix.
template <typename Message>
std::string ntlm_header(const Message& message) {
    auto length = static_cast<size_t>(SmbLength(&message));
    return std::string(kNtlmPrefix) +
           to64frombits(std::string_view(reinterpret_cast<const char*>(&message), length));
}

/// What a request had before the handshake took it over.
struct SavedRequest {
    // Holds the request fields that handshake_begin overwrites and handshake_end restores.
    bool keepalive_server;
    std::string method;
    uint32_t flags;
    int chunked;
};

// Must be paired with handshake_end. Both callers end the handshake right after negotiate_leg,
// before they look at its result.
SavedRequest handshake_begin(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    SavedRequest saved{connection.keepalive_server, request.method, request.flags, request.chunked};
    // The handshake's requests carry no body: the real one goes only with the credentials.
    connection.keepalive_server = true;
    request.method = "GET";
    request.flags &= ~(HEADER_FLAG_LENGTH | HEADER_FLAG_HAS_BODY);
    request.chunked = 0;
    return saved;
}

void handshake_end(ClientConnection& connection, const SavedRequest& saved) {
    HttpHeader& request = *connection.txn.request;
    connection.keepalive_server = saved.keepalive_server;
    request.method = saved.method;
    request.flags = saved.flags;
    request.chunked = saved.chunked;
    // Also drops the type 1 header left by negotiate_leg, so it never goes out with the real
    // request.
    connection.txn.proxy_authorization.clear();
}

/// Sends the bodiless type 1 request and reads the parent's challenge: the type 3 header, or
/// none.
std::optional<std::string> negotiate_leg(ClientConnection& connection) {
    // Set before header_send so that the type 1 message travels in the Proxy-Authorization of the
    // bodiless request.
    connection.txn.proxy_authorization =
        ntlm_negotiate_header(connection.txn.proxy_user, connection.txn.proxy_domain);
    if (header_send(*connection.txn.request, connection, SIDE_SERVER, HEADER_TO_PARENT) < 0)
        return std::nullopt;
    std::string block;
    std::unique_ptr<HttpHeader> answer;
    if (header_get(connection, SIDE_SERVER, connection.timeout, block) == HeaderError::None)
        answer = http_header_parse_response(block);
    // Covers both a failed read and a header that does not parse.
    if (!answer) {
        putlog(LOG_ERRORS, parent_login_texts::kUpstreamParse, connection.ip.c_str());
        return std::nullopt;
    }
    // Any other answer stays the connection's response, to be passed on as it is.
    connection.txn.response = std::move(answer);
    auto credentials =
        ntlm_authenticate_header(connection.txn.response->proxy_authenticate,
                                 connection.txn.proxy_user, connection.txn.proxy_password);
    // A challenge that yields no type 3 header leaves the parsed answer in txn.response for the
    // caller. Only a usable challenge has its body read out and the answer cleared.
    if (!credentials || !http_transfer_discard(connection, SIDE_SERVER)) return std::nullopt;
    connection.txn.response.reset();
    return credentials;
}

}  // namespace

std::string ntlm_negotiate_header(const std::string& user, const std::string& domain) {
    tSmbNtlmAuthRequest request{};
    {
        std::lock_guard<std::mutex> lock(ntlm_lock);
        buildSmbNtlmAuthRequest(&request, user.c_str(), domain.c_str());
    }
    return ntlm_header(request);
}

std::optional<std::string> ntlm_authenticate_header(std::string_view challenge,
                                                    const std::string& user,
                                                    const std::string& password) {
    // Requires the prefix and at least one byte after it, so a bare "NTLM " of 5 bytes is
    // rejected.
    if (challenge.size() <= kNtlmPrefix.size() ||
        strncasecmp(challenge.data(), kNtlmPrefix.data(), kNtlmPrefix.size()) != 0)
        return std::nullopt;
    // The message is decoded into libntlm's fixed record: never more than it holds.
    std::string decoded;
    // Decoding is capped at the record's fixed part plus its buffer, so the memcpy below cannot
    // write past tSmbNtlmAuthChallenge. Input shorter than the fixed part, or whose first 8 bytes
    // are not "NTLMSSP\0", is rejected.
    constexpr size_t kChallengeMax = kChallengeHeader + NTLM_MSG_BUFSIZE;
    if (from64tobits(challenge.substr(kNtlmPrefix.size()), decoded, kChallengeMax) < 0 ||
        decoded.size() < kChallengeHeader ||
        decoded.compare(0, 8, std::string_view("NTLMSSP\0", 8)) != 0)
        return std::nullopt;
    tSmbNtlmAuthChallenge message{};
    std::memcpy(&message, decoded.data(), decoded.size());
    // bufIndex counts the variable data after the fixed part. It is the decoded size minus
    // kChallengeHeader, so a message exactly as long as the fixed part gives 0.
    message.bufIndex = static_cast<uint32>(decoded.size() - kChallengeHeader);
    tSmbNtlmAuthResponse response{};
    {
        std::lock_guard<std::mutex> lock(ntlm_lock);
        buildSmbNtlmAuthResponse(&message, &response, user.c_str(), password.c_str());
    }
    return ntlm_header(response);
}

// Runs the type 1 and type 2 leg and leaves the type 3 header in proxy_authorization for the
// caller's next send. It returns false, with the failure logged, when there is no request,
// connection or user, or when the leg fails.
bool ntlm_parent_login(ClientConnection& connection) {
    if (!connection.txn.request || !connection.server || connection.txn.proxy_user.empty())
        return false;
    SavedRequest saved = handshake_begin(connection);
    std::optional<std::string> credentials = negotiate_leg(connection);
    handshake_end(connection, saved);
    if (!credentials) {
        // An answer still held from a failed leg is read out and then dropped.
        if (connection.txn.response) http_transfer_discard(connection, SIDE_SERVER);
        connection.txn.response.reset();
        putlog(LOG_ADVICE, parent_login_texts::kNtlmFailed);
        return false;
    }
    connection.txn.proxy_authorization = std::move(*credentials);
    return true;
}

// Unlike ntlm_parent_login, this sends the real request itself with the type 3 header, then clears
// that header again.
bool send_ntlm_response(ClientConnection& connection) {
    if (!connection.txn.request || !connection.server) return false;
    // The 407 that caused this call is read out first, so the type 1 request goes out on a
    // connection with nothing pending. If that read fails, nothing is sent.
    if (connection.txn.response && !http_transfer_discard(connection, SIDE_SERVER)) return false;
    connection.txn.response.reset();
    SavedRequest saved = handshake_begin(connection);
    std::optional<std::string> credentials = negotiate_leg(connection);
    handshake_end(connection, saved);
    if (credentials) {
        connection.txn.proxy_authorization = std::move(*credentials);
        int64_t sent =
            header_send(*connection.txn.request, connection, SIDE_SERVER, HEADER_TO_PARENT);
        connection.txn.proxy_authorization.clear();
        if (sent >= 0) return true;
    }
    // Reached both when the handshake fails and when sending the final header fails.
    putlog(LOG_ADVICE, parent_login_texts::kNtlmFailed);
    return false;
}
