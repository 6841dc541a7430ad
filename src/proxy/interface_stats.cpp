// The statistics pages and per-request counting.
#include "proxy/interface_stats.h"

#include "auth/access.h"
#include "http/answer.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "proxy/interface_stats_texts.h"
#include "stats/metrics.h"
#include "stats/performance_log.h"
#include "stats/stats.h"

namespace {

// kPageStart takes the title twice; a null stats pointer gives the kNoFigures text in place of the
// figures.
std::string stats_page(const char* title, const Stats* stats) {
    char head[1024];
    snprintf(head, sizeof head, interface_stats_texts::kPageStart, title, title);
    std::string page = head;
    if (stats)
        stats->display(page);
    else
        page += interface_stats_texts::kNoFigures;
    page += interface_stats_texts::kPageEnd;
    return page;
}

// The interface right is the ACCESS_INTERFACE bit of the transaction's access flags.
bool has_interface_right(const ClientConnection& connection) {
    return (connection.txn.access_flags & ACCESS_INTERFACE) != 0;
}

/// The page's path without the proxy's host as first segment and without the query.
std::string_view page_path(std::string_view path) {
    // The query is cut before the host segment is removed, so the host segment followed by
    // "/stats?x=1" becomes "/stats", and "/stats" stays as it is.
    path = path.substr(0, path.find('?'));
    constexpr std::string_view kHostSegment = "/filtrella.cfg";
    if (path.substr(0, kHostSegment.size()) == kHostSegment)
        path.remove_prefix(kHostSegment.size());
    return path;
}

void refuse_page(ClientConnection& connection) {
    answer_page(connection, 403, "text/plain", "403 Forbidden\n");
}

/// Counts the request's cache result, as the access-log record's cache code tells it.
void cache_statistics(const ClientConnection& connection, const StatTargets& targets) {
    // A refresh hit counts as both a hit and a refresh hit, and a refresh miss as both a miss and
    // a refresh miss. Any other code counts as a miss only when a cache lookup was made, so a
    // request that never looked is not a miss.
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

}  // namespace

// Returns true whenever the path names one of the three pages, even when the answer is a refusal;
// false leaves the request to the caller.
bool interface_stats_send(ClientConnection& connection, std::string_view path) {
    path = page_path(path);
    if (path == "/stats") {
        // The comma expression sends the 403 page, then returns true.
        if (!has_interface_right(connection)) return refuse_page(connection), true;
        answer_page(connection, 200, "text/html",
                    stats_page(interface_stats_texts::kStatsTitle, &globalstats()));
        return true;
    }
    if (path == "/metrics") {
        if (!has_interface_right(connection)) return refuse_page(connection), true;
        answer_page(connection, 200, METRICS_CONTENT_TYPE, metrics_text());
        return true;
    }
    // No interface right is needed here: without rule statistics, or with no figures for this
    // client, the page shows the no-figures text.
    if (path == "/userstats") {
        const Stats* shown = nullptr;
        std::shared_ptr<Stats> own;
        if (connection.rule_stats) {
            // Only an administrator sees what everyone on the entry did.
            if (has_interface_right(connection)) {
                shown = &connection.rule_stats->all();
            } else {
                // own holds the shared pointer so that shown stays valid while the page is built.
                own = connection.rule_stats->find_client(connection.identity);
                shown = own.get();
            }
        }
        answer_page(connection, 200, "text/html",
                    stats_page(interface_stats_texts::kUserStatsTitle, shown));
        return true;
    }
    return false;
}

void request_statistics(ClientConnection& connection) {
    // Counted before the request check, so a connection without a request header still counts as
    // completed.
    performance_log().requests_completed.add(1);
    const HttpHeader* request = connection.txn.request.get();
    if (!request) return;
    StatTargets targets;
    if (connection.rule_stats) {
        targets.rule = &connection.rule_stats->all();
        // client_hold keeps the client's statistics alive while targets.client points at them.
        targets.client_hold = connection.rule_stats->client(connection.identity);
        targets.client = targets.client_hold.get();
    }
    // CONNECT is tested first, then an "ftp" protocol in any case; everything else counts as HTTP.
    if (request->type == HEADER_CONNECT) {
        statincr_connectrequests(targets);
    } else if (header_strings::iequals(request->protocol, "ftp")) {
        statincr_ftprequests(targets);
    } else {
        statincr_httprequests(targets);
    }
    statincr_hosts(targets, request->host);
    const LogEntry& log = connection.txn.logentry;
    std::string_view mime = log.mime;
    // Parameters are cut, so "text/html; charset=utf-8" counts as "text/html".
    mime = mime.substr(0, mime.find(';'));
    statincr_mimes(targets, mime);
    // The address and user counters take no targets.
    statincr_ipaddresses(connection.ip);
    statincr_users(log.username);
    cache_statistics(connection, targets);
}
