// The cache on the request path: lookup before the server is reached, validation of a stale
// copy, serving hits, and writing a cacheable answer into the cache as it streams to the client.
#include "proxy/proto_cache.h"

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "cache/cache.h"
#include "filters/header_filter.h"
#include "filters/mime.h"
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
#include "runtime/clock.h"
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

/// Age and Warning lines of the stored answer are the origin's; the proxy writes its own. The
/// request values recorded for Vary are the cache's own.
void drop_stale_lines(HttpHeader& header) {
    for (HeaderLine& line : header.headers)
        if (iequals(line.name, "Age") || iequals(line.name, "Warning") ||
            iequals(line.name, kVariedLine))
            line.forward = 0;
}

bool response_stages_present() {
    return processors().count(Stage::ResponseCheck) > 0 ||
           processors().count(Stage::ResponseModify) > 0;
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
    // The response header filter and the MIME filter judge a copy as they judge a miss: it
    // may have been stored for a client whose profile let it pass.
    header_filter_run(connection, HEADER_FILTER_RESPONSE);
    if (mime_section && !mime_section->check_and_block(connection)) return;
    HttpHeader& response = *connection.txn.response;
    Socket& client = *connection.client;
    const bool decode =
        !response.content_encoding.empty() &&
        !cache_coding_accepted(connection.txn.request->accept_encoding, response.content_encoding);
    // A hit passes the filters a miss of the same answer would pass; a body too large for the
    // buffer is read whole all the same (it is in the map) rather than go unseen.
    connection.txn.flags |= CONN_FILTER_RESPONSE;
    const bool whole = buffer_check(connection) ||
                       ((connection.txn.flags & CONN_FILTER_RESPONSE) && response_stages_present());
    // A complete copy is read straight from its map, without the cache's lock; one still
    // written is followed.
    if (decode || whole) {
        Filebuf body;
        if (view.complete) {
            body.add(view.body);
        } else if (cache_section->read_filebuf(object, body) == CacheRead::Cut) {
            // Nothing went out yet: the failure is answered as one, never as a short copy.
            cut_short(connection);
            connection.txn.response.reset();
            template_send(connection, "badresponse", 502);
            return;
        }
        if (decode &&
            filebuf_decode(body, response.content_encoding, protocol_buffer_limit(connection)) == 1)
            response.content_encoding.clear();
        connection.txn.flags |= CONN_BUFFERED;
        send_held_body(connection, body);
        return;
    }
    response.chunked = 0;
    client.freeze(true);
    int64_t sent = header_send(response, connection, SIDE_CLIENT, HEADER_TO_CLIENT);
    client.freeze(false);
    if (sent < 0) return;
    client.set_blocking(true);
    uint64_t body = 0;
    CacheRead read = CacheRead::Complete;
    if (!view.complete)
        read = cache_section->send(object, client, body);
    else if (client.write(view.body) < 0)
        read = CacheRead::Cut;
    else
        body = view.body.size();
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

std::string cache_key(const ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    constexpr std::string_view kPlain = "http://";
    if (!(connection.txn.flags & CONN_HTTPS_COMMAND) || request.url.size() < kPlain.size() ||
        !iequals(std::string_view(request.url).substr(0, kPlain.size()), kPlain))
        return request.url;
    return "https://" + request.url.substr(kPlain.size());
}

bool cache_lookup(ClientConnection& connection) {
    if (cache_section == nullptr) return false;
    HttpHeader& request = *connection.txn.request;
    // A request that may change the resource makes the stored answer stale.
    if (request.type == HEADER_ABSOLUTE && !iequals(request.method, "GET") &&
        !iequals(request.method, "HEAD") && !iequals(request.method, "OPTIONS")) {
        cache_section->invalidate_key(cache_key(connection));
        return false;
    }
    // The "fresh" command asks the origin whatever the cache holds.
    if (url_command_find(connection.txn.url_commands, "fresh")) return false;
    const bool offline = (connection.txn.flags & CONN_OFFLINE) != 0;
    if (!cacheable(request) || !cache_section->caching()) return offline_miss(connection);
    connection.txn.flags |= CONN_CACHE_LOOKUP;
    CacheSection::RequestOpen open =
        cache_section->open_for_request(&connection, request, offline, cache_key(connection));
    if (!open.ref) return offline_miss(connection);
    // Every hit would format a line for the event-log buffer even when nobody asked for it.
    if (options().loglevel & LOG_CACHE)
        putlog(LOG_CACHE, proto_cache_texts::kHit, request.url.c_str());
    connection.txn.cache_read = std::move(open.ref);
    // An answer that outlasted its client's buffer wait is still arriving: the same page.
    constexpr uint32_t kWaited = CACHE_WRITING | CACHE_BUFFERWAIT;
    if ((open.view.flags & kWaited) == kWaited) {
        cache_section->send_status(connection, object_of(connection.txn.cache_read));
        connection.txn.logentry.set_cachecode(LOG_CACHE_HIT);  // the page is the copy's
        return true;
    }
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
    if (response.status == 304) {
        cache_section->renew_header(connection.txn.cache_read, &connection, response);
        object = object_of(connection.txn.cache_read);
    }
    cache_section->validated(object);
    putlog(LOG_CACHE, proto_cache_texts::kValidated, connection.txn.request->url.c_str());
    serve_copy(connection, LOG_CACHE_REFRESH_HIT);
    return true;
}

namespace {

/// The answer's header as the server sent it, with the request's values of the headers its
/// Vary names recorded before the empty line.
std::string stored_header_text(const HttpHeader& request, const HttpHeader& response) {
    std::string varied = cache_varied_lines(request, response);
    if (varied.empty()) return response.raw;
    std::string_view raw = response.raw;
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    std::string text(raw);
    text.append("\r\n").append(varied).append("\r\n");
    return text;
}

/// Opens an object for the answer in the given mode when request and answer may be kept by a
/// cache shared by every user; true when one was opened.
bool open_for_answer(ClientConnection& connection, uint32_t mode) {
    if (cache_section == nullptr || !(connection.txn.flags & CONN_CACHE_LOOKUP) ||
        (connection.txn.flags & CONN_HEAD))
        return false;
    const HttpHeader& request = *connection.txn.request;
    const HttpHeader& response = *connection.txn.response;
    if (!cacheable(response) ||
        !cache_shareable(request, response, cache_section->options_get().serve_violations))
        return false;
    uint64_t length = 0;
    if (body_framing(connection, SIDE_SERVER, length) != BodyFraming::Sized) return false;
    CacheRef ref = cache_section->cache_open(&connection, cache_key(connection),
                                             stored_header_text(request, response), mode);
    if (!ref) return false;
    connection.txn.cache_write = std::move(ref);
    connection.txn.flags |= CONN_CACHE_WRITING;
    return true;
}

}  // namespace

void cache_store_begin(ClientConnection& connection) {
    if (open_for_answer(connection, CACHE_WRITING)) xcache_header_update(connection, true);
}

void cache_buffer_begin(ClientConnection& connection) {
    if (open_for_answer(connection, CACHE_WRITING)) {
        xcache_header_update(connection, true);
        return;
    }
    // Held anyway, for a minute and whatever the refresh rule and the size limit say: a client
    // that gives up waiting for the buffer, and those that come meanwhile, get it from there.
    open_for_answer(connection, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
}

namespace {

/// The client waited for the buffer long enough: it gets the download page and goes, and the
/// object is kept from being made anew while readers wait for it.
void let_client_go(ClientConnection& connection, CacheMap* object) {
    cache_section->flag_set(object, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    connection.keepalive_client = 0;
    cache_section->send_status(connection, object);
    connection.txn.flags |= CONN_CLIENT_DONE;
    if (connection.client && !connection.client->failed()) {
        connection.client->flush();
        ::shutdown(connection.client->fd(), SHUT_RDWR);
    }
}

}  // namespace

FillResult cache_buffer_fill(ClientConnection& connection, BodySource& source, Filebuf& body,
                             uint64_t limit) {
    CacheMap* object = object_of(connection.txn.cache_write);
    if (object == nullptr) return body_fill(source, body, limit);
    const int wait = std::max(0, connection.settings.bufferwait);
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, proto_cache_texts::kBufferTimeout, connection.ip.c_str(),
               static_cast<unsigned>(wait));
    const time_t deadline = wait > 0 ? time(nullptr) + wait : 0;
    FillResult result = FillResult::Complete;
    for (;;) {
        const uint64_t held = body.size();
        if (held >= limit) {
            result = FillResult::Overflow;
            break;
        }
        int64_t want = std::min<int64_t>(net_blocksize(), static_cast<int64_t>(limit - held));
        int64_t n = source.next(body.reserve_tail(static_cast<uint64_t>(want)), want);
        if (n <= 0) {
            result = n == 0 ? FillResult::Complete : FillResult::Failed;
            break;
        }
        body.commit(static_cast<uint64_t>(n));
        if (object && cache_section->add(object, body.view().substr(held)) < 0) {
            connection.txn.cache_write.reset();
            object = nullptr;
        }
        if (object && deadline != 0 && !(connection.txn.flags & CONN_CLIENT_DONE) &&
            time(nullptr) >= deadline)
            let_client_go(connection, object);
    }
    // Only a whole body is kept (dropping the write invalidates the object, and readers
    // following it stop).
    if (connection.txn.cache_write && result == FillResult::Complete)
        connection.txn.cache_write->close(true);
    connection.txn.cache_write.reset();
    return result;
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
