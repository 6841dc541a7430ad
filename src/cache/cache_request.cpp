// The cache on the request path: lookup before the server is reached, validation of a stale
// copy, stored copies handed to the engine, and the origin's answer kept as it arrives.
#include "cache/cache_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "cache/cache_request_texts.h"
#include "http/command_page.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/stored.h"
#include "http/urlcommand.h"
#include "logging/access_log.h"
#include "logging/log.h"
#include "net/socket.h"
#include "runtime/clock.h"
#include "runtime/options.h"
#include "templates/template.h"

using header_strings::iequals;
namespace texts = cache_request_texts;

namespace {

CacheSection& section_of(void* self) {
    return *static_cast<CacheSection*>(self);
}

/// A stored copy handed to the engine: read from its map, following its writer while it is
/// still being written.
class StoredCopy final : public StoredAnswer {
public:
    StoredCopy(CacheSection& cache, CacheRef ref, const ClientConnection& connection)
        : cache_(cache),
          ref_(std::move(ref)),
          ip_(connection.ip),
          url_(connection.txn.request ? connection.txn.request->url : std::string()) {}

    CacheMap* object() const { return ref_ ? ref_->get() : nullptr; }
    CacheRef& ref() { return ref_; }
    /// A complete copy's body, read without the cache's lock (the map stays while it is held).
    void complete_body(std::string_view body) {
        complete_ = true;
        body_ = body;
    }

    int64_t next(char* area, int64_t want) override {
        if (want <= 0) return 0;
        if (complete_) {
            const uint64_t left = body_.size() - std::min<uint64_t>(offset_, body_.size());
            const uint64_t n = std::min<uint64_t>(left, static_cast<uint64_t>(want));
            if (n > 0) std::memcpy(area, body_.data() + offset_, n);
            offset_ += n;
            return static_cast<int64_t>(n);
        }
        const int64_t n = object() ? cache_.read_at(object(), offset_, area, want) : -1;
        if (n < 0) {
            putlog(LOG_WARNINGS | LOG_CACHE, texts::kCutShort, ip_.c_str(), url_.c_str());
            return -1;
        }
        offset_ += static_cast<uint64_t>(n);
        return n;
    }

private:
    CacheSection& cache_;
    CacheRef ref_;
    std::string ip_, url_;
    bool complete_ = false;
    std::string_view body_;
    uint64_t offset_ = 0;
};

/// Age and Warning lines of the stored answer are the origin's; the proxy writes its own. The
/// request values recorded for Vary are the cache's own.
void drop_stale_lines(HttpHeader& header) {
    for (HeaderLine& line : header.headers)
        if (iequals(line.name, "Age") || iequals(line.name, "Warning") ||
            iequals(line.name, kVariedLine))
            line.forward = 0;
}

/// Hands the copy to the engine with the given cache code: its header becomes the response,
/// and every per-client step runs on it as on a server's answer.
void copy_deliver(ClientConnection& connection, std::unique_ptr<StoredCopy> copy,
                  CacheSection::ServeView& view, int code) {
    std::unique_ptr<HttpHeader> header = std::move(view.header);
    if (!header) return;
    header->age = std::to_string(std::max<time_t>(0, CacheSection::now() - view.mtime));
    if ((view.flags & CACHE_EXPIRED) && !(connection.txn.flags & CONN_VALIDATED))
        header->warning = texts::kStaleWarning;
    drop_stale_lines(*header);
    connection.txn.response = std::move(header);
    xcache_header_update(connection, false);
    connection.txn.logentry.set_cachecode(code);
    if (view.complete) copy->complete_body(view.body);
    connection.txn.stored = std::move(copy);
}

/// The copy held for validation, taken out of the transaction.
std::unique_ptr<StoredCopy> validating_take(ClientConnection& connection) {
    return std::unique_ptr<StoredCopy>(
        static_cast<StoredCopy*>(connection.txn.validating.release()));
}

/// Offline ("offline" command), only the cache may answer: without a copy the answer is that
/// there is none. True when the client was answered.
bool offline_miss(ClientConnection& connection) {
    if (!(connection.txn.flags & CONN_OFFLINE)) return false;
    template_send(connection, "nocache", 404);  // the page records its own answer
    return true;
}

Verdict miss(ClientConnection& connection) {
    return offline_miss(connection) ? Verdict::Stop : Verdict::Continue;
}

/// A stored object the refresh rules mark as not cacheable: the store and the rules disagree,
/// and the error page with its log line is the administrator's hint. The object is gone now,
/// so the URL's next request goes to the origin.
Verdict rules_disagree(ClientConnection& connection) {
    putlog(LOG_WARNINGS | LOG_CACHE, "%s", texts::kRecheckRules);
    // Without a configured "error" template the built-in error page answers.
    if (!template_send(connection, "error", 404)) template_send(connection, "unknown", 404);
    connection.txn.logentry.set_cachecode(LOG_CACHE_REF_FAIL_HIT);
    return Verdict::Stop;
}

/// The server's answer as it came: a stage that rewrites response headers changes the
/// transaction's, which is that client's alone.
const HttpHeader& answer_as_received(const ClientConnection& connection,
                                     std::unique_ptr<HttpHeader>& holder) {
    if (!connection.txn.response_received.empty())
        holder = http_header_parse_response(connection.txn.response_received);
    return holder ? *holder : *connection.txn.response;
}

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

/// The client waited for the buffer long enough: it gets the download page and goes, and the
/// object is kept from being made anew while readers wait for it.
void let_client_go(ClientConnection& connection, CacheSection& cache, CacheMap* object) {
    cache.flag_set(object, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    connection.keepalive_client = false;
    cache.send_status(connection, object);
    connection.txn.flags |= CONN_CLIENT_DONE;
    if (connection.client && !connection.client->failed()) {
        connection.client->flush();
        ::shutdown(connection.client->fd(), SHUT_RDWR);
    }
}

/// Keeps the origin's answer: the object is opened when the body begins and complete when it
/// arrived whole; dropped before that, it is invalidated and its readers stop.
class ObjectStore final : public AnswerStore {
public:
    ObjectStore(CacheSection& cache, std::string key, std::string header_text)
        : cache_(cache), key_(std::move(key)), header_text_(std::move(header_text)) {}

    bool open(ClientConnection& connection, bool held) override {
        ref_ = cache_.cache_open(&connection, key_, header_text_, CACHE_WRITING);
        if (ref_) {
            xcache_header_update(connection, true);
        } else if (held) {
            // Held anyway, for a minute and whatever the refresh rule and the size limit say: a
            // client that gives up waiting for the buffer, and those that come meanwhile, get
            // it from there.
            ref_ = cache_.cache_open(&connection, key_, header_text_,
                                     CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
        }
        if (!ref_) return false;
        connection.txn.flags |= CONN_CACHE_WRITING;
        if (held) {
            const int wait = std::max(0, connection.settings.bufferwait);
            if (options().loglevel & LOG_DEBUG)
                putlog(LOG_DEBUG, texts::kBufferTimeout, connection.ip.c_str(),
                       static_cast<unsigned>(wait));
            deadline_ = wait > 0 ? time(nullptr) + wait : 0;
        }
        return true;
    }

    bool add(std::string_view piece) override {
        if (!ref_) return false;
        if (!cache_.add(ref_->get(), piece)) {
            ref_.reset();
            return false;
        }
        return true;
    }

    void held_progress(ClientConnection& connection) override {
        if (ref_ && deadline_ != 0 && !(connection.txn.flags & CONN_CLIENT_DONE) &&
            time(nullptr) >= deadline_)
            let_client_go(connection, cache_, ref_->get());
    }

    void commit() override {
        if (ref_) ref_->close(true);
        ref_.reset();
    }

private:
    CacheSection& cache_;
    std::string key_;
    std::string header_text_;
    CacheRef ref_;
    time_t deadline_ = 0;
};

/// Whether the answer declares a length (only such answers are kept).
bool sized(const HttpHeader& response) {
    const int status = response.status;
    if ((status >= 100 && status < 200) || status == 204 || status == 304) return false;
    return !response.chunked && (response.flags & HEADER_FLAG_LENGTH) &&
           response.content_length > 0;
}

/// The store for the answer when request and answer may be kept by a cache shared by every
/// user; none otherwise.
std::unique_ptr<AnswerStore> store_for(CacheSection& cache, const ClientConnection& connection,
                                       const HttpHeader& answer) {
    if (!(connection.txn.flags & CONN_CACHE_LOOKUP) || (connection.txn.flags & CONN_HEAD))
        return nullptr;
    // The CARP member that owns the URL keeps its answer: an array caches each object once,
    // and the member sees its own hits.
    if (connection.txn.flags & CONN_PARENT_CHOSEN) return nullptr;
    const HttpHeader& request = *connection.txn.request;
    if (!cacheable(answer) ||
        !cache_shareable(request, answer,
                         cache.settings(connection.config)->options.serve_violations) ||
        !sized(answer))
        return nullptr;
    return std::make_unique<ObjectStore>(cache, cache_key(connection),
                                         stored_header_text(request, answer));
}

/// The origin's answer to a validating request: true when the copy was valid (it is then in
/// txn.stored); false when the server's answer goes on to the client (the copy is dropped).
bool validation_answer(CacheSection& cache, ClientConnection& connection,
                       const HttpHeader& answer) {
    std::unique_ptr<StoredCopy> copy = validating_take(connection);
    connection.txn.flags &= ~CONN_VALIDATING;
    CacheMap* object = copy->object();
    putlog(LOG_DEBUG | LOG_CACHE, texts::kValidating, answer.status,
           answer.last_modified.empty() ? "NULL" : answer.last_modified.c_str());
    // Equal Last-Modified times count only when both answers have one.
    const time_t stored = cache.get_lmtime(object);
    const time_t theirs = cache_parse_date(answer.last_modified);
    const bool same = answer.status == 200 && stored != 0 && theirs == stored;
    if (answer.status != 304 && !same) {
        putlog(LOG_CACHE, texts::kFailedValidation, connection.txn.request->url.c_str());
        cache.invalidate(copy->ref());
        connection.txn.logentry.set_cachecode(LOG_CACHE_REFRESH_MISS);
        return false;
    }
    if (same) {
        // The unread body of a full answer ends the server connection.
        connection.server.reset();
        connection.server_key.clear();
        connection.keepalive_server = false;
    }
    connection.txn.flags |= CONN_VALIDATED;
    if (answer.status == 304) cache.renew_header(copy->ref(), &connection, answer);
    cache.validated(copy->object());
    putlog(LOG_CACHE, texts::kValidated, connection.txn.request->url.c_str());
    CacheSection::ServeView view = cache.serve_view(copy->object());
    copy_deliver(connection, std::move(copy), view, LOG_CACHE_REFRESH_HIT);
    return true;
}

/// A stored header as the cache page shows it: secrets masked, and of each line recording a
/// request header a variant was kept for, only the header's name. Its value was another
/// client's (an API key, a token): the page shows it to whoever asks.
std::string stored_header_shown(std::string_view header_text) {
    const std::string masked = header_dump_masked(header_text);
    const std::string_view text = masked;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        const size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !iequals(header_strings::trim_blanks(line.substr(0, colon)), kVariedLine)) {
            out.append(line);
            continue;
        }
        // "X-Filtrella-Varied: <name>: <value>", or without ": <value>" when it was not sent.
        const size_t ending =
            std::max(colon + 1, std::min(line.find_first_of("\r\n"), line.size()));
        const std::string_view recorded = line.substr(colon + 1, ending - colon - 1);
        const size_t value_colon = recorded.find(':');
        out.append(line.substr(0, colon + 1)).append(recorded.substr(0, value_colon));
        if (value_colon != std::string_view::npos) out.append(": ").append(texts::kMasked);
        out.append(line.substr(ending));
    }
    return out;
}

/// A time as an HTTP date, or empty for none.
std::string gmt_text(time_t when) {
    return when > 0 ? http_date(when) : std::string();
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

Verdict cache_lookup_run(void* self, ClientConnection* c, Filebuf*) {
    CacheSection& cache = section_of(self);
    ClientConnection& connection = *c;
    // "cache" shows what the cache holds for the URL; only for a URL the request check let
    // through, so a refused site's stored answer is not shown either.
    if (url_command_find(connection.txn.url_commands, "cache")) {
        cache_show(connection, cache);
        return Verdict::Stop;
    }
    HttpHeader& request = *connection.txn.request;
    // A request that may change the resource makes the stored answer stale.
    if (request.type == HEADER_ABSOLUTE && !iequals(request.method, "GET") &&
        !iequals(request.method, "HEAD") && !iequals(request.method, "OPTIONS")) {
        cache.invalidate_key(cache_key(connection));
        return Verdict::Continue;
    }
    // The "fresh" command asks the origin whatever the cache holds.
    if (url_command_find(connection.txn.url_commands, "fresh")) return Verdict::Continue;
    const bool offline = (connection.txn.flags & CONN_OFFLINE) != 0;
    if (!cacheable(request) || !cache.caching(connection.config)) return miss(connection);
    connection.txn.flags |= CONN_CACHE_LOOKUP;
    CacheSection::RequestOpen open =
        cache.open_for_request(&connection, request, offline, cache_key(connection));
    if (!open.ref) return open.ruled_out ? rules_disagree(connection) : miss(connection);
    // Every hit would format a line for the event-log buffer even when nobody asked for it.
    if (options().loglevel & LOG_CACHE) putlog(LOG_CACHE, texts::kHit, request.url.c_str());
    auto copy = std::make_unique<StoredCopy>(cache, std::move(open.ref), connection);
    // An answer that outlasted its client's buffer wait is still arriving: the same page.
    constexpr uint32_t kWaited = CACHE_WRITING | CACHE_BUFFERWAIT;
    if ((open.view.flags & kWaited) == kWaited) {
        cache.send_status(connection, copy->object());
        connection.txn.logentry.set_cachecode(LOG_CACHE_HIT);  // the page is the copy's
        return Verdict::Stop;
    }
    if (open.validate) {
        connection.txn.flags |= CONN_VALIDATING;
        conditional_header(request, open.view.mtime + gmtoffset);
        connection.txn.validating = std::move(copy);
        return Verdict::Continue;
    }
    copy_deliver(connection, std::move(copy), open.view, LOG_CACHE_HIT);
    return Verdict::Continue;
}

Verdict cache_unreachable_run(void* self, ClientConnection* c, Filebuf*) {
    ClientConnection& connection = *c;
    if (!(connection.txn.flags & CONN_VALIDATING) || !connection.txn.validating)
        return Verdict::Continue;
    CacheSection& cache = section_of(self);
    putlog(LOG_WARNINGS | LOG_CACHE, "%s", texts::kUnvalidated);
    connection.txn.flags &= ~CONN_VALIDATING;
    std::unique_ptr<StoredCopy> copy = validating_take(connection);
    CacheSection::ServeView view = cache.serve_view(copy->object());
    copy_deliver(connection, std::move(copy), view, LOG_CACHE_REF_FAIL_HIT);
    return Verdict::Continue;
}

Verdict cache_answer_run(void* self, ClientConnection* c, Filebuf*) {
    CacheSection& cache = section_of(self);
    ClientConnection& connection = *c;
    if (!connection.txn.response) return Verdict::Continue;
    std::unique_ptr<HttpHeader> holder;
    const HttpHeader& answer = answer_as_received(connection, holder);
    if ((connection.txn.flags & CONN_VALIDATING) && connection.txn.validating &&
        validation_answer(cache, connection, answer))
        return Verdict::Continue;
    connection.txn.store = store_for(cache, connection, answer);
    return Verdict::Continue;
}

void cache_show(ClientConnection& connection, CacheSection& cache) {
    const HttpHeader* request = connection.txn.request.get();
    const std::string title =
        request ? command_page_escape(command_page_format(
                      texts::kCacheTitle, {request->protocol, request->host, request->path},
                      static_cast<int>(request->port)))
                : std::string();
    std::string page = command_page_titled(title);
    const auto info = request ? cache.object_info(cache_key(connection)) : std::nullopt;
    if (!info) {
        page += "<p>" + std::string(texts::kNothingFound) + "</p>\n";
        command_page_finish(connection, page);
        return;
    }
    const time_t now = CacheSection::now();
    page += "<table>\n";
    command_page_row(page, texts::kCacheFile,
                     info->file.empty() ? texts::kCacheMemory : info->file);
    command_page_row(page, texts::kCacheSize, std::to_string(info->size));
    command_page_row(page, texts::kCacheHeaderSize, std::to_string(info->header_length));
    command_page_row(page, texts::kCacheStored, gmt_text(info->mtime));
    command_page_row(page, texts::kCacheAccessed, gmt_text(info->atime));
    command_page_row(page, texts::kCacheExpiry, gmt_text(info->expires));
    command_page_row(page, texts::kCacheLastModified, gmt_text(info->lastmod));
    command_page_row(page, texts::kCacheAge, std::to_string(now - info->mtime));
    if (info->expires > 0)
        command_page_row(page, texts::kCacheFreshFor, std::to_string(info->expires - now));
    command_page_row(page, texts::kCacheMd5, info->md5);
    command_page_row(page, texts::kCacheFlags, CacheSection::flag_string(info->flags));
    command_page_row(page, texts::kCacheReaders, std::to_string(info->refcount));
    page += "</table>\n";
    command_page_pre(page, texts::kCacheHeader, stored_header_shown(info->header_text));
    command_page_finish(connection, page);
}
