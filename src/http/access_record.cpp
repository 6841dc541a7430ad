// Filling the access-log record of a request from its connection.
#include "http/access_record.h"

#include <arpa/inet.h>

#include <string>

#include "http/connection.h"
#include "http/header.h"
#include "logging/access_log.h"
#include "logging/access_log_texts.h"

namespace {

constexpr const char* kNone = "-";

// The pointer refers into value, so it stays valid only while that string lives and is unchanged.
const char* text_or_dash(const std::string& value) {
    return value.empty() ? kNone : value.c_str();
}

/// The last address of an X-Forwarded-For list, or "" when it does not parse.
std::string forwarded_address(std::string_view list) {
    size_t comma = list.rfind(',');
    std::string_view last = comma == std::string_view::npos ? list : list.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    std::string address(last);
    // The buffer is sized for an IPv6 address, which also holds an IPv4 one. Only the success of
    // the parse matters; the bytes are thrown away.
    unsigned char parsed[sizeof(in6_addr)];
    // A host name, "unknown" or anything else that is not a literal address gives "", so the
    // caller keeps the socket's address.
    if (inet_pton(AF_INET, address.c_str(), parsed) == 1 ||
        inet_pton(AF_INET6, address.c_str(), parsed) == 1)
        return address;
    return {};
}

}  // namespace

void access_log_begin(ClientConnection& connection) {
    LogEntry& entry = connection.txn.logentry;
    // Cleared first, so that nothing from an earlier request on the same connection remains in the
    // record.
    entry.reset();
    // A connection with no known address is logged as "-".
    entry.client = connection.ip.empty() ? kNone : connection.ip;
    entry.interface_ip = connection.interface;
    entry.interface_port = std::to_string(connection.port);
    entry.client_id = connection.clientid;
}

void access_log_request(ClientConnection& connection) {
    // Without a parsed request, the method, URL and the rest stay as reset.
    if (!connection.txn.request) return;
    const HttpHeader& request = *connection.txn.request;
    LogEntry& entry = connection.txn.logentry;
    entry.method = text_or_dash(request.method);
    entry.url = text_or_dash(request.url);
    entry.user_agent = text_or_dash(request.user_agent);
    entry.referer = text_or_dash(request.referer);
    // The header is honoured only from a trusted proxy. Otherwise any client could choose the
    // address it is logged under.
    if (!request.x_forwarded_for.empty() && connection_from_trusted_proxy(connection)) {
        std::string address = forwarded_address(request.x_forwarded_for);
        if (!address.empty()) entry.client = address;
    }
}

void access_log_response(ClientConnection& connection) {
    LogEntry& entry = connection.txn.logentry;
    // A status already recorded, by a refusal, the proxy's own answer or a tunnel, keeps its
    // record. A response with no positive status records nothing.
    if (entry.status != 0 || !connection.txn.response || connection.txn.response->status <= 0)
        return;
    const HttpHeader& response = *connection.txn.response;
    entry.status = response.status;
    entry.size = connection.txn.bytes;
    if (!response.content_type.empty()) entry.mime = response.content_type;
    // Zero means unset, so codes chosen earlier are not overwritten.
    if (entry.cache_code == 0) entry.cache_code = LOG_CACHE_MISS;
    if (entry.peer_code == 0) entry.peer_code = LOG_PEER_DIRECT;
    if (entry.peer == kNone) {
        // HTTP and SOCKS 4 parents are recorded by name; SOCKS 5 and direct by the origin.
        bool parent = connection.txn.proxy_type == ProxyType::Http ||
                      connection.txn.proxy_type == ProxyType::Socks4 ||
                      connection.txn.proxy_type == ProxyType::HttpConnect;
        // Parent types log the parent's name. Otherwise the request's host is logged, and
        // proxy_host is used only when there is no request.
        const std::string& host = parent                   ? connection.txn.proxy_host
                                  : connection.txn.request ? connection.txn.request->host
                                                           : connection.txn.proxy_host;
        // An empty host leaves the peer as "-".
        if (!host.empty()) entry.peer = host;
    }
}

void access_log_tunnel(ClientConnection& connection) {
    LogEntry& entry = connection.txn.logentry;
    // A tunnel is logged as 200 whatever the relay did; the size is the bytes counted during the
    // relay.
    entry.status = 200;
    entry.size = connection.txn.bytes;
    entry.cache_code = LOG_CACHE_MISS;
    entry.peer_code = LOG_PEER_DIRECT;
    if (connection.txn.request) entry.peer = connection.txn.request->host;
}

void access_log_refusal(ClientConnection& connection, int status, std::string_view filter,
                        std::string_view reason) {
    // A refusal is the proxy's own answer with the denied cache code; the filter and reason are
    // added after it.
    access_log_own_answer(connection, status, LOG_CACHE_DENIED);
    connection.txn.logentry.filter_name = filter;
    connection.txn.logentry.filter_reason = reason;
}

void access_log_own_answer(ClientConnection& connection, int status, int cache_code) {
    LogEntry& entry = connection.txn.logentry;
    entry.status = status;
    entry.cache_code = cache_code;
    entry.peer_code = LOG_PEER_DIRECT;
    entry.peer = access_log_texts::kProxyPeer;
}

void access_log_write(ClientConnection& connection) {
    // With no applied profiles, whatever the record already holds is kept.
    if (!connection.log_profiles.empty())
        connection.txn.logentry.profiles = connection.log_profiles;
    connection.txn.logentry.write();
    connection.txn.logentry.apache_write();
}
