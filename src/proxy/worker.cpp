// The worker operations: how the thread table's workers serve client connections, and the
// accept step that turns an accepted socket into a connection record.
#include "proxy/worker.h"

#include <new>

#include "http/connection.h"
#include "http/connection_texts.h"
#include "logging/log.h"
#include "net/listener.h"
#include "net/network.h"
#include "net/socket.h"
#include "process/threads.h"
#include "proxy/clientpool.h"
#include "proxy/protocol_request.h"
#include "proxy/worker_texts.h"
#include "stats/performance_log.h"

namespace {

// Every job these operations receive must be a ClientConnection; static_cast does no check, so any
// other WorkerJob would be misread.
ClientConnection& connection_of(WorkerJob& job) {
    return static_cast<ClientConnection&>(job);
}

const ClientConnection& connection_of(const WorkerJob& job) {
    return static_cast<const ClientConnection&>(job);
}

// Moves ownership out of the generic job pointer; job is empty afterwards, so nothing may touch it
// after this call.
std::unique_ptr<ClientConnection> take_connection(WorkerJobPtr& job) {
    return std::unique_ptr<ClientConnection>(static_cast<ClientConnection*>(job.release()));
}

// Serves one request on the job's connection; true keeps the job with the worker for the next
// request, false means the job was handed on (pool or close) and is empty.
bool worker_serve(WorkerJobPtr& job) {
    ClientConnection& connection = connection_of(*job);
    int waited = 0;
    // Starts as close so that an exception from handle_request, before request_finish has chosen
    // an end, still closes the connection.
    RequestEnd end = RequestEnd::close;
    try {
        handle_request(connection);
        // request_finish decides the end and fills waited, which is only used when the connection
        // is parked in the client pool.
        end = request_finish(connection, waited);
    } catch (const std::bad_alloc&) {
        // Memory the request needed could not be had: that request fails and its connection
        // ends; the process and its other clients go on.
        putlog(LOG_ERRORS, worker_texts::kOutOfMemory, connection.ip.c_str());
        end = RequestEnd::close;
    }
    switch (end) {
        case RequestEnd::next:
            return true;
        case RequestEnd::parked:
            // Ownership moves to the global client pool together with waited; the worker no longer
            // holds the connection.
            clientpool_global().add(take_connection(job), waited);
            return false;
        case RequestEnd::close:
            break;
    }
    // Reached only for close, since the other two cases return first.
    worker_close(take_connection(job));
    return false;
}

bool worker_failed(const WorkerJob& job) {
    const ClientConnection& connection = connection_of(job);
    // A connection without a client socket counts as failed, as does one whose socket reports
    // failure.
    return !connection.client || connection.client->failed();
}

std::string worker_client_ip(const WorkerJob& job) {
    return connection_of(job).ip;
}

}  // namespace

void worker_close(std::unique_ptr<ClientConnection> connection) {
    if (!connection) return;
    putlog(LOG_NETWORK, protocol_texts::kDisconnected, connection->ip.c_str(),
           connection->requests);
    connection->client.reset();
    connection_free(std::move(connection));
}

void worker_install() {
    WorkerOps ops;
    ops.serve = worker_serve;
    // The thread table hands the job over by value; take_connection turns it into a
    // ClientConnection owner for worker_close.
    ops.close = [](WorkerJobPtr job) { worker_close(take_connection(job)); };
    ops.failed = worker_failed;
    ops.client_ip = worker_client_ip;
    // Keeps only the largest client id seen, so smaller or repeated ids leave the figure
    // unchanged.
    ops.handled = [](uint32_t clientid) {
        performance_log().connections_handled.keep_larger(clientid);
    };
    threads_set_worker(ops);
}

std::unique_ptr<ClientConnection> proxy_accept(int timeout) {
    std::optional<AcceptedClient> accepted = net_accept_client(timeout);
    if (!accepted) return nullptr;
    // The accepted descriptor's ownership passes from accepted->fd into the new Socket, so it is
    // closed with the connection record, not with accepted.
    auto connection = connection_new(std::make_unique<Socket>(accepted->fd.release()));
    connection->ip = std::move(accepted->ip);
    connection->interface = std::move(accepted->interface);
    connection->port = accepted->port;
    connection->ticket = std::move(accepted->ticket);
    return connection;
}
