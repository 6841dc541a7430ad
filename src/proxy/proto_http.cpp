// HTTP protocol handler: talks HTTP to the server and the client once a request is admitted.
#include "proxy/proto_http.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "http/access_record.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/html_stream.h"
#include "http/stages.h"
#include "http/urlcommand.h"
#include "logging/access_log.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/network.h"
#include "net/socket.h"
#include "proxy/command_pages.h"
#include "proxy/proto_http_texts.h"
#include "proxy/request_body.h"
#include "runtime/options.h"
#include "runtime/text.h"
#include "templates/template.h"
#include "upstream/forward.h"
#include "upstream/parent_login.h"
#include "upstream/parent_ntlm.h"
#include "upstream/serverpool.h"

using header_strings::iequals;

namespace {

/// Longest wait for a 100 (Continue) before the request body is sent anyway.
constexpr int kExpectWait = 3;
/// Most interim (1xx) answers taken before the final one: a server that sends nothing else is
/// refused rather than relayed without end.
constexpr int kInterimMax = 10;

const char* host_name(const ClientConnection& connection) {
    return connection.txn.request && !connection.txn.request->host.empty()
               ? connection.txn.request->host.c_str()
               : "server";
}

// A pooled connection serves a request only when it leads the same way: to the same HTTP
// parent (whatever the origin), or to the same origin by the same route.
ServerPoolKey pool_key(const ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    const Transaction& txn = connection.txn;
    ServerPoolKey key;
    key.protocol = request.protocol;
    key.user = request.user;
    key.password = request.password;
    key.host = request.host;
    key.port = request.port;
    if (txn.proxy_type == ProxyType::Http) {
        if (!txn.proxy_host.empty()) key.host = txn.proxy_host;
        key.port = txn.proxy_port;
        key.route = "parent";
    } else if (txn.proxy_type != ProxyType::Direct) {
        key.route = "via " + std::to_string(static_cast<int>(txn.proxy_type)) + " " +
                    txn.proxy_host + ":" + std::to_string(txn.proxy_port);
    }
    if (txn.flags & CONN_SERVER_TLS) key.route += "+tls";
    return key;
}

bool status_has_no_body(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool request_expects_continue(const HttpHeader& request) {
    for (const HeaderLine& line : request.headers)
        if (iequals(line.name, "Expect") &&
            header_strings::istarts_with(line.value, "100-continue"))
            return true;
    return false;
}

bool request_has_body(const HttpHeader& request) {
    return (request.flags & HEADER_FLAG_HAS_BODY) != 0;
}

void close_server(ClientConnection& connection) {
    connection.server.reset();
    connection.server_key.clear();
    connection.keepalive_server = false;
}

/// A body that did not arrive whole: the client's connection ends after it, and the server's.
void mark_failed(ClientConnection& connection) {
    connection.txn.flags |= CONN_TRANSFER_FAILED;
    connection.keepalive_client = false;
    connection.keepalive_server = false;
}

}  // namespace

// ---- server connections ----

bool protocol_server_usable(const ClientConnection& connection) {
    return connection.server != nullptr && serverpool_quiet(*connection.server);
}

namespace {

/// Takes a live pooled connection for the request when one fits; false on a miss. A request
/// with a body never goes out on a pooled connection: should the server have closed it just
/// then, the body already read from the client could not be sent again.
bool server_from_pool(ClientConnection& connection, const ServerPoolKey& key) {
    const HttpHeader& request = *connection.txn.request;
    if (request.type == HEADER_CONNECT || request_has_body(request)) return false;
    ServerPoolTake taken = serverpool_global().find(key, connection.clientid);
    if (!taken.socket) return false;
    connection.server = std::move(taken.socket);
    connection.server_key = key.host + ":" + std::to_string(key.port);
    const bool bound = taken.owner != kServerPoolCommon;
    // The binding of a private connection goes on with it: the next answer keeps its login.
    connection.txn.server_owner = bound ? connection.clientid : CONNECTION_NO_OWNER;
    connection.txn.flags |= CONN_SERVER_REUSED;
    connection.keepalive_server = true;
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, proto_http_texts::kReusing, bound ? "private" : "common",
               "");
    return true;
}

RouteResult server_open(ClientConnection& connection, bool pooled) {
    const HttpHeader& request = *connection.txn.request;
    close_server(connection);
    ServerPoolKey key = pool_key(connection);
    if (pooled && server_from_pool(connection, key)) return RouteResult::Connected;
    connection.txn.server_owner = CONNECTION_NO_OWNER;
    RouteResult result = protocol_route_connect(connection);
    // A CARP member that cannot be reached is left out for a while, and this request goes
    // where its URL scores next, as the next ones do: only that member's URLs move.
    while (result == RouteResult::Failed && forward_reroute(connection)) {
        key = pool_key(connection);
        if (pooled && server_from_pool(connection, key)) return RouteResult::Connected;
        result = protocol_route_connect(connection);
    }
    if (result != RouteResult::Connected) return result;
    connection.server_key = key.host + ":" + std::to_string(key.port);
    if ((connection.txn.flags & CONN_SERVER_TLS) && !connection.server->encrypt(1, request.host)) {
        close_server(connection);
        return RouteResult::TlsFailed;
    }
    return RouteResult::Connected;
}

}  // namespace

RouteResult protocol_start(ClientConnection& connection) {
    return server_open(connection, true);
}

RouteResult protocol_reconnect(ClientConnection& connection) {
    close_server(connection);
    if (connection.client) connection.client->flush();
    return server_open(connection, false);
}

void protocol_server_release(ClientConnection& connection) {
    Socket* server = connection.server.get();
    if (server == nullptr) return;
    if (server->read_length() > 0) {
        putlog(LOG_WARNINGS | LOG_NETWORK, proto_http_texts::kExtraBytes, connection.ip.c_str(),
               host_name(connection));
        connection.keepalive_server = false;
    }
    bool keep = connection.keepalive_server && !server->failed() &&
                !(connection.txn.flags & CONN_TRANSFER_FAILED) && connection.txn.request;
    if (!keep) {
        close_server(connection);
        return;
    }
    uint32_t owner = kServerPoolCommon;
    if (connection.txn.server_owner != CONNECTION_NO_OWNER) {
        owner = connection.clientid;
        // The record's end closes the private server connections it leaves in the pool.
        connection.owner = connection.clientid;
    }
    serverpool_global().add(std::move(connection.server), pool_key(connection), owner);
    close_server(connection);
}

// ---- keep-alive ----

int resp_code_check(int status) {
    if (status == 400 || (status >= 403 && status <= 406) || (status >= 408 && status <= 416) ||
        (status >= 500 && status <= 505))
        return 0;
    return 1;
}

void keepalive_check_client(ClientConnection& connection) {
    if (connection.txn.flags & CONN_TRANSFER_FAILED) {
        connection.keepalive_client = false;
        connection.keepalive_server = false;
        return;
    }
    const HttpHeader* request = connection.txn.request.get();
    if (request == nullptr || request->type == HEADER_CONNECT || request->conn_keepalive == 0 ||
        request->proxy_keepalive == 0) {
        connection.keepalive_client = false;
        return;
    }
    connection.keepalive_client =
        request->proxy_keepalive == 1 || request->conn_keepalive == 1 || request->version == 2;
}

void keepalive_check_server(ClientConnection& connection) {
    const HttpHeader* response = connection.txn.response.get();
    if (!connection.server || connection.server->failed() || response == nullptr ||
        !resp_code_check(response->status) || response->conn_keepalive == 0) {
        connection.keepalive_server = false;
        return;
    }
    if (connection.txn.flags & CONN_TRANSFER_FAILED) {
        connection.keepalive_client = false;
        connection.keepalive_server = false;
        return;
    }
    bool bodyless = (connection.txn.flags & CONN_HEAD) || status_has_no_body(response->status);
    if (!bodyless && !(response->flags & HEADER_FLAG_LENGTH) && !response->chunked) {
        // The body ends when the server closes.
        connection.keepalive_client = false;
        connection.keepalive_server = false;
        return;
    }
    connection.keepalive_server = response->conn_keepalive == 1 || response->proxy_keepalive == 1 ||
                                  (response->version == 2 && response->proxy_keepalive != 0);
}

// ---- buffering ----

bool accepts_encoded_content(const ClientConnection& connection) {
    const HttpHeader* request = connection.txn.request.get();
    if (!(connection.txn.flags & CONN_COMPRESSED_FOR) && request != nullptr &&
        (s_strcasestr(request->accept_encoding, "gzip") ||
         s_strcasestr(request->accept_encoding, "deflate")))
        return true;
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, proto_http_texts::kNoEncoded, connection.ip.c_str());
    return false;
}

uint64_t protocol_buffer_limit(const ClientConnection& connection) {
    return connection_buffer_limit(connection.settings);
}

namespace {

/// Whether the response's MIME type is one the general settings let the proxy compress for a
/// client: the types worth it are the administrator's (no pattern, no type).
bool type_compressible(const ClientConnection& connection) {
    const RegexPtr& pattern = connection.settings.encodemime;
    return pattern && connection.txn.response &&
           pattern->search(connection.txn.response->mime_type);
}

/// Whether the response declares a body longer than the download buffer may hold.
bool outgrows_buffer(const ClientConnection& connection) {
    const HttpHeader& response = *connection.txn.response;
    // The "process" command asks for the body to be processed whatever its size.
    return (response.flags & HEADER_FLAG_LENGTH) &&
           response.content_length > protocol_buffer_limit(connection) &&
           !url_command_find(connection.txn.url_commands, "process");
}

/// A body that cannot be held whole is about to stream past the content filters unseen: the
/// response-check stage, given no buffer, may refuse it. True when it did (the client has been
/// answered; the unread body goes with the server connection).
bool unseen_body_refused(ClientConnection& connection) {
    if (!(connection.txn.flags & CONN_FILTER_RESPONSE) ||
        processors().count(Stage::ResponseCheck) == 0 ||
        processors().execute(Stage::ResponseCheck, &connection, nullptr) != Verdict::Stop)
        return false;
    close_server(connection);
    return true;
}

}  // namespace

bool buffer_check(ClientConnection& connection) {
    const HttpHeader& response = *connection.txn.response;
    const HttpHeader& request = *connection.txn.request;
    const UrlCommandList& commands = connection.txn.url_commands;
    if (outgrows_buffer(connection)) {
        if (options().loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, proto_http_texts::kBufferExceeded, connection.ip.c_str());
        return false;
    }
    if (!response.content_encoding.empty() && !accepts_encoded_content(connection)) return true;
    if (response.chunked && request.version != 2) return true;
    if (processors().count(Stage::BufferCheck) > 0 &&
        processors().execute(Stage::BufferCheck, &connection, nullptr) == Verdict::Stop)
        return true;
    connection.txn.flags &= ~CONN_FILTER_RESPONSE;
    if (url_command_find(commands, "raw") || url_command_find(commands, "htmltree")) return true;
    if (!connection.settings.compressout || request.accept_encoding.empty()) return false;
    if (response.content_type.empty() || !response.content_encoding.empty() ||
        !accepts_encoded_content(connection))
        return false;
    return type_compressible(connection);
}

// ---- request towards the server ----

namespace {

/// Outcome of reading the server's answer to the request.
enum class Answer { Header, Retry, Failed };

void answer_failure(ClientConnection& connection, std::string_view name, int status) {
    connection.txn.variables["FILTER"].clear();
    connection.txn.variables["REASON"].clear();
    close_server(connection);
    template_send(connection, name, status);
}

bool client_gone(const ClientConnection& connection) {
    return !connection.client || connection.client->failed();
}

/// Whether header_get refused what the server began to send (it did not read as an HTTP/1
/// answer, or broke a bound): a bad answer, not a missing one.
bool refused_answer(HeaderError rc) {
    return rc == HeaderError::Malformed || rc == HeaderError::TooLarge ||
           rc == HeaderError::BadFraming || rc == HeaderError::UrlTooLong;
}

void answer_bad_response(ClientConnection& connection) {
    putlog(LOG_ERRORS, proto_http_texts::kBadResponse, connection.ip.c_str());
    answer_failure(connection, "badresponse", 502);
}

/// The seconds a header read may wait: `timeout`, cut to what the response's time limit leaves;
/// none once that limit has passed (which has then been logged and answered with 504).
std::optional<int> header_wait(ClientConnection& connection, int timeout) {
    if (!connection.server) return timeout;
    const MessageDeadline& deadline = connection.txn.response_deadline;
    if (deadline.ms_left(*connection.server) > 0) return deadline.cap(*connection.server, timeout);
    putlog(LOG_WARNINGS | LOG_REQUESTS, proto_http_texts::kResponseLate, connection.ip.c_str(),
           host_name(connection));
    answer_failure(connection, "noconnect", 504);
    return std::nullopt;
}

void response_clock_start(ClientConnection& connection) {
    if (connection.server)
        connection.txn.response_deadline.start(*connection.server,
                                               connection.settings.response_timeout,
                                               connection.settings.response_rate);
}

}  // namespace

int handle_expect_and_continue(ClientConnection& connection, std::string& block) {
    if (!request_expects_continue(*connection.txn.request)) return 0;
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_HEADER, proto_http_texts::kExpectCheck, "Expect", "100-continue");
    for (;;) {
        HeaderError rc =
            header_get(connection, SIDE_SERVER, std::min(connection.timeout, kExpectWait), block);
        if (rc != HeaderError::None) {
            if (!connection.server || connection.server->failed()) return -2;
            if (rc != HeaderError::Closed) return -2;  // a partial answer that stopped
            putlog(LOG_ERRORS | LOG_HEADER, "%s", proto_http_texts::kExpectNone);
            return 0;
        }
        auto answer = http_header_parse_response(block);
        if (!answer) return -1;
        if (answer->status == 100) {
            putlog(LOG_REQUESTS, "%s", proto_http_texts::kExpectGot);
            return 1;
        }
        if (answer->status > 100 && answer->status < 200 && answer->status != 101) continue;
        putlog(LOG_REQUESTS, proto_http_texts::kExpectFinal, connection.ip.c_str(),
               host_name(connection), answer->status);
        return -1;
    }
}

namespace {

/// Sends the request body: 1 sent, 2 the server answered before it (answer in block),
/// -1 failed (the client has been answered when it is still there).
int send_request_body(ClientConnection& connection, std::string& block) {
    int expect = handle_expect_and_continue(connection, block);
    if (expect == -1) {
        // The server will not read the body; the client's unread body ends its connection.
        connection.keepalive_server = false;
        return 2;
    }
    if (expect == -2) {
        answer_failure(connection, "noconnect", 502);
        return -1;
    }
    if (expect == 1 && connection.txn.request->version == 2 && connection.client)
        connection.client->write(std::string_view(proto_http_texts::kContinue));
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, proto_http_texts::kUnbufferedStart, "protocol_http",
               __LINE__);
    if (http_transfer(connection, SIDE_CLIENT) < 0) {
        if (client_gone(connection)) {
            putlog(LOG_NETWORK, proto_http_texts::kDroppedPost, connection.ip.c_str(),
                   connection.ip.c_str());
            close_server(connection);
        } else if (request_body_late(connection)) {
            // The upload ran out of its time limit (logged where it did): nothing was answered
            // yet, so the client hears why.
            answer_failure(connection, "badrequest", 408);
        } else if (connection.server && connection.server->failed()) {
            answer_failure(connection, "noconnect", 502);
        } else {
            answer_failure(connection, "badrequest", 400);
        }
        connection.keepalive_client = false;
        return -1;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, proto_http_texts::kUnbufferedDone, "protocol_http",
               __LINE__);
    return 1;
}

// Reads the response header. A retry is allowed only when the connection was an idle kept one
// that closed before any byte of the answer and no request body was sent: then the request
// cannot have been acted on.
Answer read_response_header(ClientConnection& connection, std::string& block, bool body_sent,
                            bool may_retry) {
    const std::optional<int> wait =
        header_wait(connection, body_sent ? connection.timeout : connection.ctimeout);
    if (!wait) return Answer::Failed;
    const int timeout = *wait;
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_HEADER, proto_http_texts::kGettingHeaders, "header_get_reconnect",
               __LINE__, host_name(connection), timeout);
    const uint64_t before = connection.server ? connection.server->bytes_in() : 0;
    HeaderError rc = header_get(connection, SIDE_SERVER, timeout, block);
    if (rc == HeaderError::None) return Answer::Header;
    if (client_gone(connection)) {
        close_server(connection);
        return Answer::Failed;
    }
    if (refused_answer(rc)) {
        answer_bad_response(connection);
        return Answer::Failed;
    }
    const bool closed = !connection.server || connection.server->failed();
    const bool no_byte = connection.server && connection.server->bytes_in() == before;
    if (rc == HeaderError::Closed && closed && no_byte && may_retry && !body_sent) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, proto_http_texts::kRetry, connection.ip.c_str(), 1,
               host_name(connection));
        return Answer::Retry;
    }
    int status = header_error_status(rc, SIDE_SERVER);
    if (status == 0) status = closed ? 502 : 504;
    if (status == 504)
        putlog(LOG_WARNINGS | LOG_REQUESTS, proto_http_texts::kTimedOut, connection.ip.c_str(),
               host_name(connection), timeout);
    else
        putlog(LOG_WARNINGS | LOG_REQUESTS, proto_http_texts::kNoHeaders, connection.ip.c_str(),
               host_name(connection));
    if (status != 504) net_dns_purge(connection.txn.request->host);
    answer_failure(connection, "noconnect", status);
    return Answer::Failed;
}

/// Sends the request and reads the answer's header into block; false when the client has
/// been answered (or is gone).
bool exchange_request(ClientConnection& connection, std::string& block) {
    HttpHeader& request = *connection.txn.request;
    const int kind =
        connection.txn.proxy_type == ProxyType::Http ? HEADER_TO_PARENT : HEADER_TO_SERVER;
    if (!request_body_hold_for_login(connection)) return false;
    // A body cannot be sent twice: a parent with an NTLM domain is logged in to before one goes
    // out. Other requests answer the parent's challenge when it comes (parent_logged_in).
    if (kind == HEADER_TO_PARENT && !connection.txn.proxy_domain.empty() &&
        (request_has_body(request) || request_body_held(connection)))
        ntlm_parent_login(connection);
    for (int attempt = 0;; ++attempt) {
        const bool reused = (connection.txn.flags & CONN_SERVER_REUSED) != 0;
        connection.keepalive_server = true;
        bool body_sent = false;
        const bool header_sent = header_send(request, connection, SIDE_SERVER, kind) >= 0;
        // The answer's time limit runs from when the request is out, not while it uploads.
        response_clock_start(connection);
        // A held body goes out from memory, on a retry again; a failed write shows in the read.
        if (header_sent && request_body_held(connection)) {
            request_body_send_held(connection);
        } else if (header_sent && request_has_body(request)) {
            int sent = send_request_body(connection, block);
            if (sent < 0) return false;
            if (sent == 2) return true;
            body_sent = true;
            response_clock_start(connection);
        }
        Answer answer = read_response_header(connection, block, body_sent, reused && attempt == 0);
        if (answer == Answer::Header) return true;
        if (answer == Answer::Failed) return false;
        connection.txn.flags &= ~CONN_SERVER_REUSED;
        if (protocol_reconnect(connection) != RouteResult::Connected) {
            putlog(LOG_WARNINGS | LOG_REQUESTS, proto_http_texts::kRetryFailed,
                   connection.ip.c_str(), host_name(connection));
            answer_failure(connection, "noconnect", 503);
            return false;
        }
    }
}

// ---- response towards the client ----

/// Whether an answer may speak of proxy logins. Only an HTTP parent proxy asks this proxy to log
/// in; an origin's 407, or its Proxy-Authenticate, would make the client log in to a proxy
/// that never asked. Such a challenge is dropped from other answers; a 407 is refused.
bool from_proxy_login_peer(const ClientConnection& connection, HttpHeader& response) {
    if (connection.txn.proxy_type == ProxyType::Http) return true;
    response.proxy_authenticate.clear();
    return response.status != 407;
}

/// Runs the response-header stage on a header's text; the text it leaves when it changed it,
/// none when it left it as it was (or nothing is registered there).
std::optional<std::string> response_header_stage(ClientConnection& connection,
                                                 std::string_view header) {
    if (processors().count(Stage::ResponseHeader) == 0) return std::nullopt;
    Filebuf text;
    text.add(header);
    text.add("", 1);
    processors().execute(Stage::ResponseHeader, &connection, &text);
    std::string_view rewritten(text.data(), std::max<uint64_t>(text.size(), 1) - 1);
    if (rewritten == header) return std::nullopt;
    return std::string(rewritten);
}

/// Parses a response header; 1xx answers other than the final one are passed to an HTTP/1.1
/// client (a 100 only when the client asked for it) and the next header is read.
bool take_response(ClientConnection& connection, std::string& block) {
    for (int interim = 0;; ++interim) {
        connection.txn.response_received.clear();
        // What the cache keeps is the answer as it came, not this client's version of it.
        if (std::optional<std::string> rewritten = response_header_stage(connection, block)) {
            connection.txn.response_received = std::move(block);
            block = std::move(*rewritten);
        }
        if (options().loglevel & LOG_DEBUG) {
            std::string dump = header_dump_line(block);
            putlog(LOG_DEBUG | LOG_REQUESTS, proto_http_texts::kResponseHeaders,
                   connection.ip.c_str(), host_name(connection), dump.c_str());
        }
        connection.txn.response = http_header_parse_response(block);
        if (!connection.txn.response || connection.txn.response->status == 101) {
            answer_bad_response(connection);
            return false;
        }
        HttpHeader& response = *connection.txn.response;
        if (response.status >= 200 || response.status < 100) {
            // A server that asks for a login binds its connection to this client: the login
            // (NTLM's above all) belongs to the connection, and no other client may inherit it.
            if (response.status == 401 ||
                (response.status == 407 && connection.txn.proxy_type == ProxyType::Http))
                connection.txn.server_owner = connection.clientid;
            if (!from_proxy_login_peer(connection, response)) {
                putlog(LOG_ERRORS | LOG_SECURITY, proto_http_texts::kOriginProxyAuth,
                       connection.ip.c_str(), host_name(connection));
                answer_failure(connection, "badresponse", 502);
                return false;
            }
            connection_profiles_update(connection);
            return true;
        }
        const bool relay =
            connection.txn.request->version == 2 &&
            (response.status != 100 || request_expects_continue(*connection.txn.request));
        if (interim == kInterimMax) {
            putlog(LOG_ERRORS | LOG_REQUESTS, proto_http_texts::kTooManyInterim,
                   connection.ip.c_str(), host_name(connection), kInterimMax);
            answer_bad_response(connection);
            return false;
        }
        if (relay && connection.client) {
            // Regenerated like any answer: only lines the parser understood reach the client.
            std::string interim_text;
            header_generate_interim(interim_text, response, connection);
            connection.client->write(interim_text);
        }
        const std::optional<int> wait = header_wait(connection, connection.timeout);
        if (!wait) return false;
        HeaderError rc = header_get(connection, SIDE_SERVER, *wait, block);
        if (refused_answer(rc)) {
            answer_bad_response(connection);
            return false;
        }
        if (rc != HeaderError::None) {
            // The wait may have ended with the time limit: that is answered as a time-out.
            if (!header_wait(connection, connection.timeout)) return false;
            int status = header_error_status(rc, SIDE_SERVER);
            answer_failure(connection, "noconnect", status == 0 ? 502 : status);
            return false;
        }
    }
}

/// Answers a parent proxy's 407 with the route's credentials and takes the answer to them in
/// its place; false when the client has been answered.
bool parent_logged_in(ClientConnection& connection, std::string& block) {
    for (;;) {
        keepalive_check_server(connection);
        const bool body_sent = request_body_streamed(connection);
        ParentLogin login = parent_login(
            connection, connection.keepalive_server, body_sent,
            [&connection] { return protocol_reconnect(connection) == RouteResult::Connected; });
        switch (login) {
            case ParentLogin::None:
            case ParentLogin::PassOn:
                return true;
            case ParentLogin::Refused:  // a wrong password is not tried again and again
            case ParentLogin::Failed:
                answer_failure(connection, "noconnect", 502);
                return false;
            case ParentLogin::BodyGone:
                request_body_login_refused(connection);
                return false;
            case ParentLogin::Sent:
                if (request_body_held(connection)) request_body_send_held(connection);
                break;
        }
        response_clock_start(connection);
        if (read_response_header(connection, block, false, false) != Answer::Header) return false;
        if (!take_response(connection, block)) return false;
    }
}

void log_expectation(const ClientConnection& connection, BodyFraming framing) {
    if (!(options().loglevel & LOG_DEBUG)) return;
    if (framing == BodyFraming::None)
        putlog(LOG_DEBUG | LOG_REQUESTS, proto_http_texts::kNoContent, "protocol_http", __LINE__);
    else
        putlog(LOG_DEBUG | LOG_REQUESTS, proto_http_texts::kContentExpected, "protocol_http",
               __LINE__, framing == BodyFraming::Chunked ? "chunked" : "standard");
    (void)connection;
}

/// Sends the response header; with `body_follows` it is only queued, so that a small body
/// leaves in the same send.
int64_t send_header_to_client(ClientConnection& connection, bool body_follows = false) {
    Socket& client = *connection.client;
    if (body_follows) client.freeze(true);
    int64_t sent = header_send(*connection.txn.response, connection, SIDE_CLIENT, HEADER_TO_CLIENT);
    if (body_follows) client.freeze(false);
    return sent;
}

/// Whether the answer is in the coding the proxy asked the server for on behalf of a client that
/// takes none: true for gzip, false for deflate; none when the client is to get it as it is.
std::optional<bool> coding_asked_for_client(const ClientConnection& connection) {
    if (!(connection.txn.flags & CONN_COMPRESSED_FOR)) return std::nullopt;
    const std::string& coding = connection.txn.response->content_encoding;
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) return true;
    if (iequals(coding, "deflate")) return false;
    return std::nullopt;
}

/// Streams an answer too large to hold that the proxy had coded for a client taking no coding,
/// decoding it on the way: its length is known only at its end, so it goes chunked to an
/// HTTP/1.1 client and until the connection closes to any other. `held` is what was read of it
/// already. The answer's store, when there is one, keeps it as the server sent it.
int relay_decoded(ClientConnection& connection, BodySource& source, const Filebuf& held,
                  bool gzip) {
    HttpHeader& response = *connection.txn.response;
    response.content_encoding.clear();
    response.flags &= ~HEADER_FLAG_LENGTH;
    response.content_length = 0;
    const bool chunked = connection.txn.request->version == 2;
    response.chunked = chunked ? 1 : 0;
    if (!chunked) connection.keepalive_client = false;
    if (send_header_to_client(connection) < 0) return 1;
    AnswerStore* store = connection.txn.store.get();
    if (store && !store->open(connection, false)) store = nullptr;
    Socket* client = connection.client.get();
    if (client) client->set_blocking(true);
    const auto send = [&connection, client, chunked](std::string_view run) {
        if (client == nullptr || client->failed() || (connection.txn.flags & CONN_CLIENT_DONE))
            return true;
        if (chunked) {
            char line[32];
            const int length = snprintf(line, sizeof line, "%zx\r\n", run.size());
            if (client->write(std::string_view(line, static_cast<size_t>(length))) < 0)
                return false;
        }
        if (client->write(run) < 0 || (chunked && client->write(std::string_view("\r\n")) < 0))
            return false;
        connection.txn.bytes += run.size();
        return true;
    };
    StreamInflater inflater(gzip);
    bool whole = inflater.add(held.view(), send);
    char* area = net_work_area();
    while (whole) {
        const int64_t n = source.next(area, net_blocksize());
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        const std::string_view piece(area, static_cast<size_t>(n));
        if (store && !store->add(piece)) store = nullptr;
        whole = inflater.add(piece, send);
    }
    if (store && whole) store->commit();
    connection.txn.store.reset();
    // Cut short, or coded data that broke off: never shown whole, and the connection ends.
    if (!whole || !inflater.finished()) {
        mark_failed(connection);
    } else if (chunked && client && !client->failed() &&
               !(connection.txn.flags & CONN_CLIENT_DONE)) {
        client->write(std::string_view("0\r\n\r\n"));
    }
    if (client && !client->failed()) client->flush();
    return 1;
}

/// A buffer that outgrew its limit: what was read goes out as it is and the rest streams.
int stream_after_overflow(ClientConnection& connection, BodySource& source, Filebuf& held) {
    if (unseen_body_refused(connection)) return 1;
    if (const std::optional<bool> gzip = coding_asked_for_client(connection))
        return relay_decoded(connection, source, held, *gzip);
    HttpHeader& response = *connection.txn.response;
    const bool chunked =
        source.framing() == BodyFraming::Chunked && connection.txn.request->version == 2;
    response.chunked = chunked ? 1 : 0;
    if (source.framing() == BodyFraming::Chunked) response.flags &= ~HEADER_FLAG_LENGTH;
    if (send_header_to_client(connection) < 0) return 1;
    if (chunked) {
        char line[32];
        int length =
            snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(held.size()));
        connection.client->write(std::string_view(line, static_cast<size_t>(length)));
        held.add("\r\n");
    }
    connection.client->write(held.view());
    connection.txn.bytes += held.size();
    held.swap();
    body_relay(connection, source, SIDE_SERVER, chunked);
    return 1;
}

/// The "raw" and "htmltree" commands show the body they were given instead of passing it on.
bool body_page_shown(ClientConnection& connection, const Filebuf& body) {
    const UrlCommandList& commands = connection.txn.url_commands;
    if (url_command_find(commands, "raw")) {
        show_filebuf(connection, body);
        return true;
    }
    if (!url_command_find(commands, "htmltree")) return false;
    HtmlStream stream;
    stream.add(body.view());
    stream.flush();
    show_htmltree(connection, stream);
    return true;
}

/// Commands that show a page once the response header is known, in place of the response.
bool header_page_shown(ClientConnection& connection, bool before_body) {
    const UrlCommandList& commands = connection.txn.url_commands;
    if (commands.empty()) return false;
    if (before_body) {
        if (url_command_find(commands, "mimeprofiles"))
            show_profiles(connection);
        else if (url_command_find(commands, "variables"))
            show_variables(connection);
        else
            return false;
    } else if (url_command_find(commands, "headers")) {
        show_headers(connection);
    } else {
        return false;
    }
    // The server's body stays unread: its connection cannot serve another request.
    connection.keepalive_server = false;
    return true;
}

/// A template named after the answer's status ("404") answers in its place, with that status.
/// True when one was sent: the answer is then neither kept nor read, so its server connection
/// cannot serve another request.
bool status_template_sent(ClientConnection& connection) {
    const int status = connection.txn.response->status;
    if (!template_send(connection, std::to_string(status), status)) return false;
    connection.txn.store.reset();
    connection.keepalive_server = false;
    return true;
}

/// A redirect of a request that carried commands keeps them.
void location_commands_add(ClientConnection& connection) {
    HttpHeader& response = *connection.txn.response;
    if ((response.status == 301 || response.status == 302) && !response.location.empty() &&
        !connection.txn.url_commands.empty())
        response.location = url_command_add(connection, response.location);
}

/// Codes a body decoded for the filters again in the coding it came with, when the client
/// takes that coding; false when it is left decoded.
bool recode_as_received(const ClientConnection& connection, Filebuf& body,
                        std::string& coding_received) {
    const bool gzip = s_strcasestr(coding_received, "gzip").has_value();
    if (!gzip && !s_strcasestr(coding_received, "deflate")) return false;
    if ((connection.txn.flags & CONN_COMPRESSED_FOR) ||
        !s_strcasestr(connection.txn.request->accept_encoding, gzip ? "gzip" : "deflate"))
        return false;
    if (body.compress(gzip) != 1) return false;
    coding_received = gzip ? "gzip" : "deflate";
    return true;
}

/// Decodes a coded body for the filters (and for a client that cannot take the coding), then
/// runs hook 1 and the response-check and response-modify stages (2, 3) on it. True when a
/// filter has answered the client.
bool filter_body(ClientConnection& connection, Filebuf& body, uint64_t limit) {
    HttpHeader& response = *connection.txn.response;
    const bool filtering = (connection.txn.flags & CONN_FILTER_RESPONSE) != 0;
    if (!response.content_encoding.empty() && (filtering || !accepts_encoded_content(connection)) &&
        filebuf_decode(body, response.content_encoding, limit) == 1)
        response.content_encoding.clear();
    if (!filtering) return false;
    if (hooks().execute(HookPoint::PreResponseModify, &connection, &body) == Verdict::Stop)
        return true;
    if (processors().count(Stage::ResponseCheck) > 0 &&
        processors().execute(Stage::ResponseCheck, &connection, &body) == Verdict::Stop)
        return true;
    processors().execute(Stage::ResponseModify, &connection, &body);
    return false;
}

/// Codes the body for the client: in the coding it came with when it was decoded for the
/// filters and the client takes that coding, else as the general settings ask.
void code_for_client(ClientConnection& connection, Filebuf& body, std::string coding_received) {
    HttpHeader& response = *connection.txn.response;
    // Still coded (a coding that could not be removed): sent as it came.
    if (!response.content_encoding.empty()) return;
    if (!coding_received.empty() && recode_as_received(connection, body, coding_received)) {
        response.content_encoding = coding_received;
        return;
    }
    // Compressed only when the settings ask for it and name the type.
    const bool compressout = type_compressible(connection) && connection.settings.compressout;
    if (auto coding = filebuf_encode(body, connection.txn.request->accept_encoding,
                                     !accepts_encoded_content(connection), compressout))
        response.content_encoding = *coding;
}

/// Reads the rest of the body into `body` while it stays within `limit`, keeping each piece in
/// the answer's store as it arrives; committed when the body is whole. A client that waits
/// longer than the store lets it is let go with the store's page (CONN_CLIENT_DONE); the body
/// goes on into the store.
FillResult held_fill(ClientConnection& connection, BodySource& source, Filebuf& body,
                     uint64_t limit) {
    AnswerStore* store = connection.txn.store.get();
    if (store == nullptr) return body_fill(source, body, limit);
    const FillResult result = body_fill(source, body, limit, [&](std::string_view piece) {
        if (store && !store->add(piece)) store = nullptr;
        if (store) store->held_progress(connection);
    });
    // Only a whole body is kept (a store dropped unfinished throws its object away).
    if (store && result == FillResult::Complete) store->commit();
    connection.txn.store.reset();
    return result;
}

/// Holds the whole body, decodes it for a client that cannot take its coding, lets the
/// response stages see it, codes it for the client when asked, and sends it with its length.
/// A stored copy is held whole whatever its size: it is in the cache already.
int send_buffered(ClientConnection& connection) {
    const uint64_t limit = connection.txn.stored ? static_cast<uint64_t>(INT64_MAX)
                                                 : protocol_buffer_limit(connection);
    BodySource source(connection, SIDE_SERVER);
    Filebuf body;
    // Kept as the server sent it: every later delivery passes the filters for its own client.
    if (connection.txn.store) connection.txn.store->open(connection, true);
    FillResult filled = held_fill(connection, source, body, limit);
    // A client let go meanwhile has had its answer; the body was only for the cache.
    if (connection.txn.flags & CONN_CLIENT_DONE) {
        if (filled == FillResult::Failed) connection.txn.flags |= CONN_TRANSFER_FAILED;
        if (filled != FillResult::Complete) connection.keepalive_server = false;
        return 1;
    }
    if (filled == FillResult::Failed) {
        // Nothing went to the client yet: a cut body is answered as a bad response.
        connection.txn.flags |= CONN_TRANSFER_FAILED;
        answer_failure(connection, "badresponse", 502);
        connection.keepalive_client = false;
        return 1;
    }
    if (filled == FillResult::Overflow) return stream_after_overflow(connection, source, body);
    return send_held_body(connection, body);
}

/// Streams the body to the client, keeping it in the answer's store when there is one; a stored
/// copy is read from the cache. The object is complete before the last bytes reach the client:
/// its readers need not wait for this client's pace.
void relay_to_client(ClientConnection& connection) {
    AnswerStore* store = connection.txn.store.get();
    if (store && !store->open(connection, false)) store = nullptr;
    if (store == nullptr && !connection.txn.stored) {
        connection.txn.store.reset();
        http_transfer(connection, SIDE_SERVER);
        return;
    }
    BodySource source(connection, SIDE_SERVER);
    char* area = net_work_area();
    Socket* client = connection.client.get();
    if (client) client->set_blocking(true);
    for (;;) {
        int64_t n = source.next(area, net_blocksize());
        if (n < 0) {
            // Cut short: never kept, and the client's connection ends.
            connection.txn.store.reset();
            mark_failed(connection);
            if (client && !client->failed()) client->flush();
            return;
        }
        if (n == 0) break;
        std::string_view piece(area, static_cast<size_t>(n));
        if (store && !store->add(piece)) store = nullptr;
        if (client && !client->failed() && !(connection.txn.flags & CONN_CLIENT_DONE) &&
            client->write(piece) < 0)
            mark_failed(connection);
        connection.txn.bytes += static_cast<uint64_t>(n);
    }
    if (store) store->commit();
    connection.txn.store.reset();
    if (client && !client->failed()) client->flush();
}

/// Whether a stored copy must be held whole although its size would let it stream: its coding
/// is one the client does not take, or the response stages would see a miss of it and it is too
/// large for the buffer (read whole rather than go unseen: it is in the cache).
bool stored_held_whole(ClientConnection& connection) {
    const HttpHeader& response = *connection.txn.response;
    if (!response.content_encoding.empty() &&
        !http_coding_accepted(connection.txn.request->accept_encoding, response.content_encoding))
        return true;
    return (connection.txn.flags & CONN_FILTER_RESPONSE) &&
           (processors().count(Stage::ResponseCheck) > 0 ||
            processors().count(Stage::ResponseModify) > 0);
}

}  // namespace

int send_held_body(ClientConnection& connection, Filebuf& body) {
    HttpHeader& response = *connection.txn.response;
    const std::string coding_received = response.content_encoding;
    if (filter_body(connection, body, protocol_buffer_limit(connection))) return 1;
    if (body_page_shown(connection, body)) return 1;
    code_for_client(connection, body, coding_received);
    response.content_length = body.size();
    response.flags |= HEADER_FLAG_LENGTH;
    response.chunked = 0;
    keepalive_check_client(connection);
    if (send_header_to_client(connection, !(connection.txn.flags & CONN_HEAD)) < 0) return 1;
    if (!(connection.txn.flags & CONN_HEAD)) connection.client->write_filebuf(body);
    connection.txn.bytes += body.size();
    return 1;
}

namespace {

/// Delivers the answer in the transaction, the server's or a stored copy alike: the command
/// pages, the response filters, the MIME check, then the body held or streamed. Every
/// per-client step runs here, so a copy from the cache passes them for each client as a miss
/// does.
int send_response(ClientConnection& connection) {
    uint64_t length = 0;
    BodyFraming framing = body_framing(connection, SIDE_SERVER, length);
    const UrlCommandList& commands = connection.txn.url_commands;
    // The "cookies" page is the cookie module's, at the response-filter stage.
    if (!url_command_find(commands, "cookies") && header_page_shown(connection, true)) return 1;
    if (status_template_sent(connection)) return 1;
    // Redirects of responses have their Location rewritten, and the response header filter
    // acts; then a redirect keeps the request's URL commands.
    if (processors().execute(Stage::ResponseFilter, &connection, nullptr) == Verdict::Stop)
        return 1;
    location_commands_add(connection);
    if (framing == BodyFraming::None) {
        send_header_to_client(connection);
        log_expectation(connection, framing);
        return 1;
    }
    log_expectation(connection, framing);
    // The "mime" page is the MIME filter's, at the response-type stage.
    if (!url_command_find(commands, "mime") && header_page_shown(connection, false)) return 1;
    // Refused before any of the body is read or stored.
    if (processors().execute(Stage::ResponseType, &connection, nullptr) == Verdict::Stop) return 1;
    putlog(LOG_REQUESTS, proto_http_texts::kRequestLine, connection.txn.request->method.c_str(),
           connection.txn.request->url.c_str());
    connection.txn.flags |= CONN_FILTER_RESPONSE;
    bool buffered = buffer_check(connection);
    if (!buffered && connection.txn.stored) buffered = stored_held_whole(connection);
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, proto_http_texts::kBuffering, connection.ip.c_str(),
               buffered ? "TRUE" : "FALSE",
               (connection.txn.flags & CONN_FILTER_RESPONSE) ? "TRUE" : "FALSE");
    if (buffered) {
        connection.txn.flags |= CONN_BUFFERED;
        return send_buffered(connection);
    }
    if (!connection.txn.stored && outgrows_buffer(connection) && unseen_body_refused(connection))
        return 1;
    if (!connection.txn.stored) {
        if (const std::optional<bool> gzip = coding_asked_for_client(connection)) {
            BodySource source(connection, SIDE_SERVER);
            return relay_decoded(connection, source, Filebuf(), *gzip);
        }
    }
    if (connection.txn.stored) connection.txn.response->chunked = 0;
    if (send_header_to_client(connection, true) < 0) return 1;
    relay_to_client(connection);
    return 1;
}

}  // namespace

int protocol_http(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    if (connection.settings.x_forwarded_for) request.x_forwarded_for = connection.ip;
    if (connection.settings.via) via_header_update(connection);
    processors().execute(Stage::RequestOut, &connection, nullptr);
    std::string block;
    if (!exchange_request(connection, block)) return -1;
    if (!take_response(connection, block)) return -1;
    if (!parent_logged_in(connection, block)) return -1;
    keepalive_check_server(connection);
    // A response that came before the request body was read leaves that body unread.
    if (request_has_body(request)) connection.keepalive_server = false;
    // The answer as it came, before any per-client step: a stored copy it validated is
    // delivered in its place.
    processors().execute(Stage::ServerAnswer, &connection, nullptr);
    return send_response(connection);
}

namespace {

/// The response-header stage sees a stored copy's header as it sees a server's, as text: what
/// it leaves is parsed again. The fields the cache set for this delivery (Age, Warning,
/// X-Cache, the stored lines it keeps back) stay as the cache set them.
void stored_header_stage(ClientConnection& connection) {
    HttpHeader& stored = *connection.txn.response;
    const std::optional<std::string> rewritten = response_header_stage(connection, stored.raw);
    if (!rewritten) return;
    std::unique_ptr<HttpHeader> header = http_header_parse_response(*rewritten);
    if (!header) return;
    header->age = stored.age;
    header->warning = stored.warning;
    header->x_cache = stored.x_cache;
    for (HeaderLine& line : header->headers)
        for (const HeaderLine& kept_back : stored.headers)
            if (!kept_back.forward && iequals(line.name, kept_back.name)) line.forward = 0;
    connection.txn.response = std::move(header);
}

}  // namespace

int protocol_deliver(ClientConnection& connection) {
    stored_header_stage(connection);
    connection_profiles_update(connection);
    return send_response(connection);
}

// ---- CONNECT ----

int protocol_connect(ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    putlog(LOG_REQUESTS, proto_http_texts::kConnect, connection.ip.c_str(), request.host.c_str(),
           request.port);
    // Through an HTTP parent the tunnel is its answer to our CONNECT; only a tunnel that
    // reached the server is answered 200.
    if (connection.txn.proxy_type == ProxyType::Http) {
        RouteResult tunnel = proxy_connect(connection);
        if (tunnel != RouteResult::Connected) {
            connection.txn.variables.erase("FILTER");
            template_send(connection, "noconnect", protocol_error_status(tunnel));
            connection.keepalive_client = false;
            close_server(connection);
            return 0;
        }
    }
    connection.client->write(std::string_view(proto_http_texts::kConnectReply));
    connection.client->flush();
    if (!connection.client->failed()) {
        if (options().loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, proto_http_texts::kConnectEstablished, connection.ip.c_str(),
                   request.host.c_str(), request.port);
        int64_t relayed = net_relay(*connection.client, *connection.server, -1,
                                    connection.settings.tunnel_idle_timeout, connection.ip);
        if (relayed > 0) connection.txn.bytes = static_cast<uint64_t>(relayed);
        access_log_tunnel(connection);
    }
    connection.keepalive_client = false;
    close_server(connection);
    return 0;
}
