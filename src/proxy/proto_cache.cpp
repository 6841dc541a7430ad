// The cache on the request path: lookup before the server is reached, validation of a stale
// copy, serving hits, and writing a cacheable answer into the cache as it streams to the client.
#include "proxy/proto_cache.h"

#include <algorithm>
#include <string>

#include "cache/cache.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/stages.h"
#include "http/urlcommand.h"
#include "logging/access_log.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "proxy/proto_cache_texts.h"
#include "proxy/proto_http.h"
#include "runtime/misc.h"
#include "runtime/options.h"
#include "stats/stats.h"
#include "templates/template.h"

using header_strings::iequals;

namespace {

CacheMap* object_of(const CacheRef& ref) {
    return ref ? ref->get() : nullptr;
}

void mark_failed(ClientConnection& connection) {
    connection.txn.flags |= CONN_TRANSFER_FAILED;
    connection.keepalive_client = 0;
    connection.keepalive_server = 0;
}

/// Whether the client named the coding in its Accept-Encoding (and did not refuse it with q=0).
bool coding_accepted(std::string_view accept, std::string_view coding) {
    coding = header_strings::trim_blanks(coding);
    while (!accept.empty()) {
        size_t comma = accept.find(',');
        std::string_view item = header_strings::trim_blanks(accept.substr(0, comma));
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        size_t semicolon = item.find(';');
        std::string_view name = header_strings::trim_blanks(item.substr(0, semicolon));
        std::string_view params = semicolon == std::string_view::npos ? "" : item.substr(semicolon);
        bool refused = params.find("q=0") != std::string_view::npos &&
                       params.find("q=0.") == std::string_view::npos;
        if ((iequals(name, coding) || name == "*") && !refused) return true;
    }
    return false;
}

/// Age and Warning lines of the stored answer are the origin's; the proxy writes its own.
void drop_stale_lines(HttpHeader& header) {
    for (HeaderLine& line : header.headers)
        if (iequals(line.name, "Age") || iequals(line.name, "Warning")) line.forward = 0;
}

bool response_stages_present() {
    return processors().count(Stage::ResponseCheck) > 0 ||
           processors().count(Stage::ResponseModify) > 0;
}

enum class Prepared { Ready, Answered, Cut };

/// The body read whole, decoded for a client that does not take its coding and passed through
/// the response stages.
Prepared prepare_buffered(ClientConnection& connection, CacheMap* object, Filebuf& body,
                          bool decode) {
    if (cache_section->read_filebuf(object, body) == CacheRead::Cut) return Prepared::Cut;
    HttpHeader& response = *connection.txn.response;
    if (decode &&
        filebuf_decode(body, response.content_encoding, protocol_buffer_limit(connection)) == 1)
        response.content_encoding.clear();
    if (!response_stages_present()) return Prepared::Ready;
    if (processors().execute(Stage::ResponseCheck, &connection, &body) == Verdict::Stop)
        return Prepared::Answered;
    processors().execute(Stage::ResponseModify, &connection, &body);
    return Prepared::Ready;
}

void cut_short(ClientConnection& connection) {
    putlog(LOG_WARNINGS | LOG_CACHE, proto_cache_texts::kCutShort, connection.ip.c_str(),
           connection.txn.request->url.c_str());
    mark_failed(connection);
}

/// Serves the copy held by the transaction with the given cache code; `view` is its serving
/// state when the caller has it.
void serve_copy(ClientConnection& connection, int code, CacheSection::ServeView* taken = nullptr) {
    CacheMap* object = object_of(connection.txn.cache_read);
    CacheSection::ServeView view = taken ? std::move(*taken) : cache_section->serve_view(object);
    std::unique_ptr<HttpHeader> header = std::move(view.header);
    header->age = std::to_string(std::max<time_t>(0, CacheSection::now() - view.mtime));
    if ((view.flags & CACHE_EXPIRED) && !(connection.txn.flags & CONN_VALIDATED))
        header->warning = proto_cache_texts::kStaleWarning;
    drop_stale_lines(*header);
    connection.txn.response = std::move(header);
    xcache_header_update(connection, false);
    connection.txn.logentry.set_cachecode(code);
    HttpHeader& response = *connection.txn.response;
    Socket& client = *connection.client;
    const bool decode =
        !response.content_encoding.empty() &&
        !coding_accepted(connection.txn.request->accept_encoding, response.content_encoding);
    if (decode || response_stages_present()) {
        Filebuf body;
        Prepared prepared = prepare_buffered(connection, object, body, decode);
        if (prepared == Prepared::Cut) {
            // Nothing went out yet: the failure is answered as one, never as a short copy.
            cut_short(connection);
            connection.txn.response.reset();
            template_send(connection, "badresponse", 502);
        }
        if (prepared != Prepared::Ready) return;
        response.content_length = body.size();
        response.flags |= HEADER_FLAG_LENGTH;
        client.freeze(true);
        int64_t sent = header_send(response, connection, SIDE_CLIENT, HEADER_TO_CLIENT);
        client.freeze(false);
        if (sent >= 0) client.write_filebuf(body);
        connection.txn.bytes += body.size();
        return;
    }
    response.chunked = 0;
    client.freeze(true);
    int64_t sent = header_send(response, connection, SIDE_CLIENT, HEADER_TO_CLIENT);
    client.freeze(false);
    if (sent < 0) return;
    client.set_blocking(true);
    uint64_t body = 0;
    CacheRead read = cache_section->send(object, client, body);
    connection.txn.bytes += body;
    client.flush();
    if (read == CacheRead::Cut) cut_short(connection);
}

}  // namespace

namespace {

/// Offline ("offline" command), only the cache may answer: without a copy the answer is that
/// there is none. True when the client was answered.
bool offline_miss(ClientConnection& connection) {
    if (!(connection.txn.flags & CONN_OFFLINE)) return false;
    template_send(connection, "nocache", 404);  // the page records its own answer
    return true;
}

}  // namespace

bool cache_lookup(ClientConnection& connection) {
    if (cache_section == nullptr) return false;
    HttpHeader& request = *connection.txn.request;
    // A request that may change the resource makes the stored answer stale.
    if (request.type == HEADER_ABSOLUTE && !iequals(request.method, "GET") &&
        !iequals(request.method, "HEAD") && !iequals(request.method, "OPTIONS")) {
        cache_section->invalidate_key(request.url);
        return false;
    }
    // The "fresh" command asks the origin whatever the cache holds.
    if (url_command_find(connection.txn.url_commands, "fresh")) return false;
    const bool offline = (connection.txn.flags & CONN_OFFLINE) != 0;
    if (!cacheable(request) || !cache_section->caching()) return offline_miss(connection);
    connection.txn.flags |= CONN_CACHE_LOOKUP;
    CacheSection::RequestOpen open = cache_section->open_for_request(&connection, request, offline);
    if (!open.ref) return offline_miss(connection);
    // Every hit would format a line for the event-log buffer even when nobody asked for it.
    if (options().loglevel & LOG_CACHE)
        putlog(LOG_CACHE, proto_cache_texts::kHit, request.url.c_str());
    connection.txn.cache_read = std::move(open.ref);
    if (open.validate) {
        connection.txn.flags |= CONN_VALIDATING;
        conditional_header(request, open.view.mtime + gmtoffset);
        return false;
    }
    serve_copy(connection, LOG_CACHE_HIT, &open.view);
    return true;
}

bool cache_connect_failed(ClientConnection& connection) {
    if (!(connection.txn.flags & CONN_VALIDATING) || !connection.txn.cache_read) return false;
    putlog(LOG_WARNINGS | LOG_CACHE, "%s", proto_cache_texts::kUnvalidated);
    connection.txn.flags &= ~CONN_VALIDATING;
    serve_copy(connection, LOG_CACHE_REF_FAIL_HIT);
    return true;
}

bool cache_validation_answer(ClientConnection& connection) {
    if (!(connection.txn.flags & CONN_VALIDATING) || !connection.txn.cache_read) return false;
    connection.txn.flags &= ~CONN_VALIDATING;
    HttpHeader& response = *connection.txn.response;
    CacheMap* object = object_of(connection.txn.cache_read);
    putlog(LOG_DEBUG | LOG_CACHE, proto_cache_texts::kValidating, response.status,
           response.last_modified.empty() ? "NULL" : response.last_modified.c_str());
    // Equal Last-Modified times count only when both answers have one.
    const time_t stored = cache_section->get_lmtime(object);
    const time_t theirs = cache_parse_date(response.last_modified);
    const bool same = response.status == 200 && stored != 0 && theirs == stored;
    if (response.status != 304 && !same) {
        putlog(LOG_CACHE, proto_cache_texts::kFailedValidation,
               connection.txn.request->url.c_str());
        cache_section->invalidate(connection.txn.cache_read);
        connection.txn.logentry.set_cachecode(LOG_CACHE_REFRESH_MISS);
        return false;
    }
    if (same) {
        // The unread body of a full answer ends the server connection.
        connection.server.reset();
        connection.server_key.clear();
        connection.keepalive_server = 0;
    }
    connection.txn.flags |= CONN_VALIDATED;
    cache_section->validated(object);
    putlog(LOG_CACHE, proto_cache_texts::kValidated, connection.txn.request->url.c_str());
    serve_copy(connection, LOG_CACHE_REFRESH_HIT);
    return true;
}

void cache_store_begin(ClientConnection& connection) {
    if (cache_section == nullptr || !(connection.txn.flags & CONN_CACHE_LOOKUP) ||
        (connection.txn.flags & CONN_HEAD))
        return;
    const HttpHeader& request = *connection.txn.request;
    const HttpHeader& response = *connection.txn.response;
    if (!cacheable(response) ||
        !cache_shareable(request, response, cache_section->options_get().serve_violations))
        return;
    uint64_t length = 0;
    if (body_framing(connection, SIDE_SERVER, length) != BodyFraming::Sized) return;
    CacheRef ref = cache_section->cache_open(&connection, request.url, response.raw, CACHE_WRITING);
    if (!ref) return;
    connection.txn.cache_write = std::move(ref);
    connection.txn.flags |= CONN_CACHE_WRITING;
    xcache_header_update(connection, true);
}

bool cache_store_relay(ClientConnection& connection) {
    if (!connection.txn.cache_write) return false;
    CacheMap* object = object_of(connection.txn.cache_write);
    BodySource source(connection, SIDE_SERVER);
    char* area = net_work_area();
    Socket* client = connection.client.get();
    if (client) client->set_blocking(true);
    bool storing = true;
    for (;;) {
        int64_t n = source.next(area, net_blocksize());
        if (n < 0) {
            // Cut short by the server: never kept, and the client's connection ends.
            connection.txn.cache_write.reset();
            mark_failed(connection);
            if (client && !client->failed()) client->flush();
            return true;
        }
        if (n == 0) break;
        std::string_view piece(area, static_cast<size_t>(n));
        if (storing && cache_section->add(object, piece) < 0) {
            storing = false;
            connection.txn.cache_write.reset();
        }
        if (client && !client->failed() && !(connection.txn.flags & CONN_CLIENT_DONE) &&
            client->write(piece) < 0)
            mark_failed(connection);
        connection.txn.bytes += static_cast<uint64_t>(n);
    }
    // The object is complete before the last bytes reach the client: its readers need not
    // wait for this client's pace.
    if (connection.txn.cache_write) connection.txn.cache_write->close(true);
    connection.txn.cache_write.reset();
    if (client && !client->failed()) client->flush();
    return true;
}

void cache_statistics(const ClientConnection& connection, const StatTargets& targets) {
    switch (connection.txn.logentry.cache_code) {
        case LOG_CACHE_HIT:
        case LOG_CACHE_REF_FAIL_HIT:
            statincr_cachehit(targets);
            return;
        case LOG_CACHE_REFRESH_HIT:
            statincr_cachehit(targets);
            statincr_cacherefreshhit(targets);
            return;
        case LOG_CACHE_REFRESH_MISS:
            statincr_cachemiss(targets);
            statincr_cacherefreshmiss(targets);
            return;
        default:
            if (connection.txn.flags & CONN_CACHE_LOOKUP) statincr_cachemiss(targets);
    }
}
