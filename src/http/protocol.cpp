// Request engine: the connection record and the worker operations that serve it.
#include "http/protocol.h"

#include <string>

#include "http/protocol_texts.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/timers.h"

namespace {

ConnectionOwnerRelease owner_release = nullptr;

}  // namespace

CONNECTION_T::CONNECTION_T() {
    categories.fill(-1);
}

CONNECTION_T::~CONNECTION_T() = default;

std::unique_ptr<CONNECTION_T> connection_new() { return std::make_unique<CONNECTION_T>(); }

std::unique_ptr<CONNECTION_T> connection_new(std::unique_ptr<Socket> client) {
    auto connection = connection_new();
    connection->client = std::move(client);
    return connection;
}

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

void connection_free(std::unique_ptr<CONNECTION_T> connection) {
    if (!connection) return;
    if (connection->owner != CONNECTION_NO_OWNER && owner_release != nullptr)
        owner_release(connection->owner);
    connection.reset();
}

// ---- worker operations ----

namespace {

void answer_status(CONNECTION_T& connection, int status, const char* reason) {
    if (!connection.client || connection.client->failed()) return;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    connection.client->Write(text);
    connection.client->Flush();
}

const char* status_reason(int status) {
    switch (status) {
        case 408:
            return "Request Timeout";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Bad Request";
    }
}

}  // namespace

bool protocol_worker_serve(CONNECTION_T* connection) {
    std::string block;
    int rc = header_get(*connection, SIDE_CLIENT, connection->timeout, block);
    if (rc < 0) {
        if (int status = header_error_status(rc, SIDE_CLIENT); status > 0)
            answer_status(*connection, status, status_reason(status));
        return false;
    }
    int error = 0;
    connection->request = http_header_parse_request(block, &error);
    int status = connection->request ? 501 : header_error_status(error, SIDE_CLIENT);
    if (connection->request)
        putlog(LOG_REQUESTS, protocol_texts::kNotImplemented, connection->ip.c_str(),
               connection->request->method.c_str(), connection->request->url.c_str());
    answer_status(*connection, status, status_reason(status));
    connection->requests++;
    connection_reset_request(*connection);
    return false;
}

void protocol_worker_close(CONNECTION_T* connection) {
    if (connection == nullptr) return;
    putlog(LOG_NETWORK, protocol_texts::kDisconnected, connection->ip.c_str(),
           connection->requests);
    connection->client.reset();
    connection_free(std::unique_ptr<CONNECTION_T>(connection));
}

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
