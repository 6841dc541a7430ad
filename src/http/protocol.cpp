// Request engine: the connection record and the worker operations that serve it.
#include "http/protocol.h"

#include "config/general.h"
#include "config/profile.h"

#include <string>

#include "http/protocol_request.h"
#include "http/protocol_texts.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/timers.h"

namespace {

// Process-wide callback installed by connection_set_owner_release; while it is null,
// connection_free releases no owner.
ConnectionOwnerRelease owner_release = nullptr;

}  // namespace

// -1 marks an empty category slot; connection_reset_request refills the array the same way, so a
// fresh connection and a reset one start alike.
CONNECTION_T::CONNECTION_T() {
    categories.fill(-1);
}

CONNECTION_T::~CONNECTION_T() = default;

std::unique_ptr<CONNECTION_T> connection_new() {
    return std::make_unique<CONNECTION_T>();
}

std::unique_ptr<CONNECTION_T> connection_new(std::unique_ptr<Socket> client) {
    auto connection = connection_new();
    connection->client = std::move(client);
    return connection;
}

// Without a general section the settings are left as they are. With no matching entry they fall
// back to the defaults, but the tunnel idle timeout survives the reset; with an entry only the
// seven listed fields are overwritten and every other setting keeps its value.
void connection_settings_update(CONNECTION_T& connection) {
    if (!general_section) return;
    ConnectionSettings& settings = connection.settings;
    std::optional<General> entry = general_section->entry_get(connection);
    if (!entry) {
        int tunnel = settings.tunnel_idle_timeout;
        settings = ConnectionSettings{};
        settings.tunnel_idle_timeout = tunnel;
        return;
    }
    settings.via = entry->via;
    settings.x_forwarded_for = entry->xforwardedfor;
    settings.compressout = entry->compressout ? 1 : 0;
    settings.compressin = entry->compressin ? 1 : 0;
    settings.maxdbuffer = entry->maxdbuffer;
    settings.maxubuffer = entry->maxubuffer;
    settings.bufferwait = entry->bufferwait;
}

// Either header may be absent, and each one present adds its own fields, so a request-only call
// still yields a profile request. Settings are refreshed last, so they reflect whatever the
// profile or general step just changed.
void connection_profiles_update(CONNECTION_T& connection) {
    if (profile_section) {
        ProfileRequest request;
        if (const HEADER* header = connection.request.get()) {
            request.has_request_header = true;
            request.scheme = header->protocol;
            request.host = header->host;
            request.path = header->path;
            request.port = header->port;
            request.request_header = header->raw;
        }
        if (const HEADER* header = connection.response.get()) {
            request.has_response_header = true;
            if (!header->content_type.empty()) request.content_type = header->content_type;
            request.response_header = header->raw;
        }
        // URL commands earn profiles only for clients allowed to use them (access control).
        request.url_commands_allowed = (connection.access_flags & 0x40) != 0;
        profile_section->profiles_update(connection, request);
    } else if (general_section) {
        general_section->set_general_properties(connection);
    }
    connection_settings_update(connection);
}

// Clears only per-request state; the client socket, ip, settings, owner, clientid and slot are not
// touched, so the connection can serve its next request.
void connection_reset_request(CONNECTION_T& connection) {
    connection.flags = 0;
    connection.proxy_host.clear();
    connection.response.reset();
    connection.variables.clear();
    connection.ldap_profiles.clear();
    connection.access_flags = 0;
    connection.bytes = 0;
    connection.upload_size = 0;
    connection.request.reset();
    connection.categories.fill(-1);
    connection.body.reset();
    connection.htmlstream.reset();
    connection.url_commands.clear();
    connection.cachemap.reset();
    // What a request earned must not carry over to the next one on the same connection.
    connection.bypass_mask = 0;
    connection.proxy_user.clear();
    connection.proxy_password.clear();
    connection.proxy_domain.clear();
    connection.proxy_authorization.clear();
}

void connection_set_owner_release(ConnectionOwnerRelease release) {
    owner_release = release;
}

// The owner is released only when one is set and a release callback is installed, and this happens
// before the record itself is destroyed.
void connection_free(std::unique_ptr<CONNECTION_T> connection) {
    if (!connection) return;
    if (connection->owner != CONNECTION_NO_OWNER && owner_release != nullptr)
        owner_release(connection->owner);
    connection.reset();
}

// ---- worker operations ----

bool protocol_worker_serve(CONNECTION_T* connection) {
    // True keeps the connection for its next request; on false it has already been closed and
    // freed, so the caller must not touch the pointer again.
    handle_request(*connection);
    if (request_finish(*connection)) return true;
    protocol_worker_close(connection);
    return false;
}

// Takes ownership of the raw pointer, so it must point to a heap record that nothing else owns.
// The log line reads ip and requests first, because the record is gone after connection_free.
void protocol_worker_close(CONNECTION_T* connection) {
    if (connection == nullptr) return;
    putlog(LOG_NETWORK, protocol_texts::kDisconnected, connection->ip.c_str(),
           connection->requests);
    connection->client.reset();
    connection_free(std::unique_ptr<CONNECTION_T>(connection));
}

// Unlike close, this does not check for null, so connection must be valid.
bool protocol_worker_failed(const CONNECTION_T* connection) {
    return !connection->client || connection->client->failed();
}

uint32_t protocol_worker_clientid(const CONNECTION_T* connection) {
    return connection->clientid;
}

void protocol_worker_set_slot(CONNECTION_T* connection, int slot) {
    connection->slot = slot;
}

std::string protocol_worker_client_ip(const CONNECTION_T* connection) {
    return connection->ip;
}

// Bundles the six worker functions and hands them to the thread layer in one call.
void protocol_install_worker() {
    WorkerOps ops;
    ops.serve = protocol_worker_serve;
    ops.close = protocol_worker_close;
    ops.failed = protocol_worker_failed;
    ops.clientid = protocol_worker_clientid;
    ops.set_slot = protocol_worker_set_slot;
    ops.client_ip = protocol_worker_client_ip;
    threads_set_worker(ops);
}
