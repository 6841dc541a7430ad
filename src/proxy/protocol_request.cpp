// Request pipeline: what happens to each request on a client connection, in order. The policy
// modules and the cache join it only through the stage table (http/stages.h): the engine names
// the moments, the root registers who acts at each.
#include "proxy/protocol_request.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <string>

#include "auth/access.h"
#include "config/general.h"
#include "http/access_record.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/connection_texts.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/stages.h"
#include "logging/access_log.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/listener.h"
#include "net/network.h"
#include "net/socket.h"
#include "process/threads.h"
#include "proxy/clientpool.h"
#include "proxy/command_pages.h"
#include "proxy/ftp.h"
#include "proxy/interface_stats.h"
#include "proxy/parent_check.h"
#include "proxy/proto_http.h"
#include "proxy/request_body.h"
#include "proxy/request_body_texts.h"
#include "runtime/options.h"
#include "runtime/url.h"
#include "templates/template.h"
#include "upstream/forward.h"
#include "version.h"

using header_strings::iequals;
using header_strings::istarts_with;

namespace {

constexpr std::string_view kInterfaceHost = "filtrella.cfg";

/// Answers a refusal: FILTER and REASON name it for the page, the connection ends after it.
/// The access log names the pipeline's security checks "security", unlike the page.
std::string_view log_filter_name(std::string_view filter) {
    if (filter == "Security") return "security";
    return filter;
}

void refuse(ClientConnection& connection, std::string_view page, int status,
            std::string_view filter, std::string_view reason, std::string_view log_reason = {}) {
    connection.txn.variables["FILTER"] = filter;
    connection.txn.variables["REASON"] = reason;
    connection.keepalive_client = false;
    template_send(connection, page, status);
    access_log_refusal(connection, status, log_filter_name(filter),
                       log_reason.empty() ? reason : log_reason);
}

/// A request header that cannot be read or parsed: refused, and recorded as the refusal it is
/// (TCP_DENIED, "security-restrictions", "invalid headers"). The line is logged for the first
/// request of a connection only; a client that keeps sending garbage does not flood the log.
void refuse_invalid_header(ClientConnection& connection, int status) {
    if (connection.requests == 0)
        putlog(LOG_WARNINGS | LOG_REQUESTS, protocol_texts::kInvalidHeader, connection.ip.c_str());
    refuse(connection, "badrequest", status, "security-restrictions", "invalid headers");
}

/// A request of a kind the admitting access entry does not allow. The answer is a refusal
/// (403), never a success page.
bool refuse_right(ClientConnection& connection, bool connect, std::string_view reason) {
    putlog(LOG_SECURITY,
           connect ? protocol_texts::kConnectDenied : protocol_texts::kUnacceptableProtocol,
           connection.ip.c_str());
    refuse(connection, "noaccess", 403, "Security", reason);
    return false;
}

// ---- the request begins ----

void request_begin(ClientConnection& connection) {
    connection_pin_configuration(connection);
    connection.profiles.clear();
    if (connection.requests == 0 && (options().loglevel & LOG_NETWORK))
        putlog(LOG_NETWORK, protocol_texts::kAllowedConnect,
               connection.client ? connection.client->fd() : -1, connection.ip.c_str(),
               connection.port);
    // The request's template variables (IP, PORT, HTTP_HOST, URL, ...) are derived from the
    // connection when a page asks for them (connection_variable).
    access_log_begin(connection);
}

// ---- reading and parsing the header ----

bool request_read(ClientConnection& connection) {
    std::string block;
    HeaderError rc = header_get(connection, SIDE_CLIENT, connection.timeout, block);
    if (rc != HeaderError::None) {
        connection.keepalive_client = false;
        if (rc == HeaderError::Closed) {
            if (connection.client && !connection.client->failed())
                putlog(LOG_WARNINGS | LOG_REQUESTS, protocol_texts::kHeaderTimeout,
                       connection.requests, connection.ip.c_str());
            return false;
        }
        refuse_invalid_header(connection, header_error_status(rc, SIDE_CLIENT));
        return false;
    }
    if ((options().loglevel & LOG_DEBUG) && (options().loglevel & LOG_HEADER)) {
        std::string dump = header_dump_masked(block);
        putlog(LOG_DEBUG | LOG_HEADER, protocol_texts::kClientHeaders, connection.ip.c_str(),
               connection.requests, dump.c_str());
    }
    HeaderError error = HeaderError::None;
    connection.txn.request = http_header_parse_request(block, &error);
    if (!connection.txn.request) {
        refuse_invalid_header(connection, header_error_status(error, SIDE_CLIENT));
        return false;
    }
    return true;
}

void request_mark_body(HttpHeader& request) {
    // The unread-body mark: set while a body the client sends has not been read.
    if (request.chunked)
        request.flags |= HEADER_FLAG_HAS_BODY;
    else if (request.content_length == 0)
        request.flags &= ~HEADER_FLAG_HAS_BODY;
}

// The request-header stage sees the raw text; what it leaves is parsed again, into the
// same record, so references to the request stay valid. rewritten tells whether it changed.
bool request_header_stage(ClientConnection& connection, bool& rewritten) {
    rewritten = false;
    if (processors().count(Stage::RequestHeader) == 0) return true;
    Filebuf text;
    text.add(connection.txn.request->raw);
    text.add("", 1);
    processors().execute(Stage::RequestHeader, &connection, &text);
    std::string_view result = text.view().substr(0, text.view().find('\0'));
    // Nothing changed: the parsed request stands.
    if (result == connection.txn.request->raw) return true;
    if (result.empty()) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, protocol_texts::kProcessorsInvalid,
               connection.ip.c_str());
        connection.keepalive_client = false;
        template_send(connection, "badrequest", 400);
        return false;
    }
    HeaderError error = HeaderError::None;
    auto reparsed = http_header_parse_request(result, &error);
    if (!reparsed) {
        refuse_invalid_header(connection, header_error_status(error, SIDE_CLIENT));
        return false;
    }
    *connection.txn.request = std::move(*reparsed);
    rewritten = true;
    return true;
}

// ---- the request body ----

bool request_body_plan(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    connection.txn.flags &= ~CONN_UPLOAD_STREAMED;
    if (!(request.flags & HEADER_FLAG_HAS_BODY)) return true;
    if ((request.flags & HEADER_FLAG_LENGTH) && request.content_length > connection.upload_limit) {
        putlog(LOG_WARNINGS | LOG_LIMITS, protocol_texts::kUploadBlocked,
               static_cast<unsigned long long>(request.content_length),
               static_cast<unsigned long long>(connection.upload_limit));
        request_body_refuse(connection, connection.upload_limit,
                            request_body_texts::kUploadLimitType);
        return false;
    }
    connection.txn.upload_size = request.content_length;
    // Bodies are passed to the server as they arrive unless a modifier or a parent's login needs
    // them whole (request_body.h).
    connection.txn.flags |= CONN_UPLOAD_STREAMED;
    return true;
}

/// The site's categories, for the profile rules; the interface's own requests have none.
void request_classify(ClientConnection& connection) {
    if (!isthis_interface_request(connection))
        processors().execute(Stage::Classify, &connection, nullptr);
}

/// The request a login handshake read on its last leg replaced the first one: what the pipeline
/// took from the first before authentication (the request-header stage, the site's categories, the
/// profiles, the HEAD mark, the body's plan and its limit) is taken again from it, so the request
/// is judged as the one it is. False when the client was answered.
bool request_replaced_redo(ClientConnection& connection) {
    connection.txn.flags &= ~CONN_REQUEST_REPLACED;
    bool rewritten = false;
    if (!request_header_stage(connection, rewritten)) return false;
    if (rewritten) url_command_extract(connection);
    connection.txn.categories.fill(-1);
    request_classify(connection);
    connection_profiles_update(connection);
    HttpHeader& request = *connection.txn.request;
    request_mark_body(request);
    if (iequals(request.method, "HEAD"))
        connection.txn.flags |= CONN_HEAD;
    else
        connection.txn.flags &= ~CONN_HEAD;
    if (!request_body_plan(connection)) return false;
    access_log_request(connection);
    return true;
}

// ---- the form of the request ----

InterfaceHandler interface_handler = nullptr;

void interface_placeholder_send(ClientConnection& connection) {
    Filebuf page;
    page.addf(protocol_texts::kInterfacePage, FRELLA_VERSION);
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = 200;
    response->content_type = "text/html";
    response->content_length = page.size();
    response->flags |= HEADER_FLAG_LENGTH;
    if (connection.txn.request->flags & HEADER_FLAG_HAS_BODY) connection.keepalive_client = false;
    if (header_send(*response, connection, SIDE_CLIENT, HEADER_TO_CLIENT) < 0) return;
    if (!(connection.txn.flags & CONN_HEAD)) connection.client->write_filebuf(page);
}

// "host[:port]" of a Host header; false when it is not usable. port is 80 when the value
// names none; explicit_port, when given, tells whether it did.
bool split_host_header(std::string_view value, std::string& host, unsigned& port,
                       bool* explicit_port = nullptr) {
    value = header_strings::trim_blanks(value);
    port = 80;
    if (explicit_port) *explicit_port = false;
    size_t search_from = value.size() && value.front() == '[' ? value.find(']') : 0;
    if (search_from == std::string_view::npos) return false;
    size_t colon = value.find(':', search_from);
    if (colon != std::string_view::npos) {
        uint64_t number = 0;
        if (!header_strings::parse_u64(value.substr(colon + 1), number) || number == 0 ||
            number > 65535)
            return false;
        port = static_cast<unsigned>(number);
        if (explicit_port) *explicit_port = true;
        value = value.substr(0, colon);
    }
    if (value.empty()) return false;
    for (char c : value)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '@')
            return false;
    host = host_normalise(value);
    return true;
}

/// The host names this machine answers to: the proxy's configured name and the system's.
bool is_own_name(std::string_view host) {
    if (std::string name = proxy_hostname(); !name.empty() && iequals(host, name)) return true;
    std::array<char, 256> system{};
    if (gethostname(system.data(), system.size() - 1) != 0 || system[0] == '\0') return false;
    return iequals(host, system.data());
}

/// Whether a Host header names this proxy itself, as a client that talks to the proxy directly
/// (a browser at its address, a metrics scraper) sends it: its name or one of its own addresses,
/// with the port the client came in on or none. Text only: a name that merely resolves to the
/// proxy (DNS rebinding) is not the proxy.
bool host_names_this_proxy(const ClientConnection& connection, std::string_view value) {
    std::string host;
    unsigned port = 0;
    bool explicit_port = false;
    if (!split_host_header(value, host, port, &explicit_port)) return false;
    if (explicit_port && port != static_cast<unsigned>(connection.port)) return false;
    if (is_own_name(host)) return true;
    std::optional<NetAddress> address = net_address(host, connection.port);
    if (!address) return false;
    std::string text = net_address_text(address->get());
    return text == connection.interface || net_listen_reaches(text, connection.port);
}

/// An origin-form request for the interface by its own name or the proxy's: from here on it is
/// the proxy-form request for the interface host, and its whole path is the page's.
void interface_request_adopt(HttpHeader& request) {
    // Pages of the interface link to one another below "/filtrella.cfg" when reached in origin
    // form; under the proxy's own Host that prefix names the interface's root, as without one.
    std::string_view path = request.path;
    if (path.size() > kInterfaceHost.size() && path[0] == '/' &&
        istarts_with(path.substr(1), kInterfaceHost)) {
        std::string_view rest = path.substr(1 + kInterfaceHost.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '?')
            request.path =
                rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
    }
    request.type = HEADER_ABSOLUTE;
    request.protocol = "http";
    request.host = std::string(kInterfaceHost);
    request.port = 80;
    request.flags |= HEADER_FLAG_NO_PORT;
    header_complete(request);
}

/// Whether a request comes back to this proxy: it carries the proxy's own Via token, or its
/// host resolves (through the DNS cache, as the connection would) to an address and port the
/// proxy listens on. Forwarding it would make the proxy its own client, with its own address
/// and the rights that address has.
bool request_comes_back(const ClientConnection& connection) {
    const HttpHeader& request = *connection.txn.request;
    if (!request.via.empty() && via_names_this_proxy(request.via)) return true;
    if (request.host.empty() || !net_listen_has_port(static_cast<int>(request.port))) return false;
    if (request.host == connection.interface &&
        request.port == static_cast<unsigned>(connection.port))
        return true;
    std::optional<std::string> address = net_dns_address(request.host);
    return address && net_listen_reaches(*address, static_cast<int>(request.port));
}

bool refuse_loop(ClientConnection& connection, unsigned port) {
    putlog(LOG_SECURITY, protocol_texts::kLoop, connection.ip.c_str(), static_cast<int>(port));
    refuse(connection, "nofile", 405, "security-restrictions",
           "request to " + std::to_string(port));
    return false;
}

// An origin-form request reaches the host its Host header names.
bool origin_to_proxy_form(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    std::string host;
    unsigned port = 80;
    if (request.host_header.empty() || !(connection.txn.access_flags & ACCESS_HOST_HEADER) ||
        !split_host_header(request.host_header, host, port)) {
        putlog(LOG_SECURITY, protocol_texts::kMalformatted, connection.ip.c_str());
        putlog(LOG_URLFILTER, protocol_texts::kBlocked, connection.ip.c_str(),
               request.host_header.c_str(), request.path.c_str());
        refuse(connection, "nofile", 400, "Security", "malformatted request");
        return false;
    }
    if (port == static_cast<unsigned>(connection.port)) return refuse_loop(connection, port);
    request.host = std::move(host);
    request.port = port;
    if (!header_complete(request)) {
        refuse(connection, "badrequest", 414, "Security", "malformatted request");
        return false;
    }
    request.type = HEADER_ABSOLUTE;
    return true;
}

bool connect_port_allowed(const ClientConnection& connection, unsigned port) {
    return connection_connect_port_allowed(connection, port);
}

// The kinds of request a client may send are the rights of the access entry that admitted it.
// A request that came back to the proxy is refused before anything else, the interface above all.
bool request_form_check(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    if (!request.via.empty() && via_names_this_proxy(request.via))
        return refuse_loop(connection, request.port);
    if (request.type == HEADER_CONNECT) {
        if (!(connection.txn.access_flags & ACCESS_CONNECT))
            return refuse_right(connection, true, "CONNECT Method");
        if (request_comes_back(connection)) return refuse_loop(connection, request.port);
        if (!connect_port_allowed(connection, request.port)) {
            putlog(LOG_SECURITY, protocol_texts::kConnectPortDenied, connection.ip.c_str(),
                   static_cast<int>(request.port));
            refuse(connection, "noaccess", 403, "security-restrictions",
                   "CONNECT:" + std::to_string(request.port));
            return false;
        }
        return true;
    }
    if (isthis_interface_request(connection)) {
        putlog(LOG_REQUESTS, protocol_texts::kInterfaceRequest, connection.ip.c_str());
        if (interface_handler)
            interface_handler(connection);
        else if (!interface_stats_send(connection, request.path))
            interface_placeholder_send(connection);
        return false;
    }
    if (request.type == HEADER_ORIGIN) {
        if (!(connection.txn.access_flags & ACCESS_TRANSPARENT))
            return refuse_right(connection, false, "Transparent");
        if (!origin_to_proxy_form(connection)) return false;
        // The host is known only now: the site's categories and the profile rules that name a
        // host apply to it as they do to a proxy-form request, before anything they select
        // (the redirector, the filters, the general settings) looks at it.
        request_classify(connection);
        connection_profiles_update(connection);
    } else if (!(connection.txn.access_flags & ACCESS_PROXY)) {
        return refuse_right(connection, false, "Proxy");
    }
    if (request_comes_back(connection)) return refuse_loop(connection, request.port);
    if (!iequals(request.protocol, "http") && !iequals(request.protocol, "ftp")) {
        putlog(LOG_SECURITY, protocol_texts::kBadProtocol, connection.ip.c_str(),
               request.protocol.c_str());
        putlog(LOG_URLFILTER, protocol_texts::kBlocked, connection.ip.c_str(), request.host.c_str(),
               request.path.c_str());
        refuse(connection, "badprotocol", 501, "Security", "URL Filtering Policy", "bad protocol");
        return false;
    }
    return true;
}

// ---- URL commands that act before the server is asked ----

/// Drops the commands of a client without the right, redirects a GET that has commands only
/// through its Referer, and answers "limits". False when the client was answered.
bool request_commands_check(ClientConnection& connection) {
    if (url_command_check(connection) == UrlCommandCheck::Redirected) return false;
    if (!url_command_find(connection.txn.url_commands, "limits")) return true;
    limits_show(connection);
    return false;
}

/// "https": the server is reached with TLS, on port 443 unless the URL named one.
void https_command_apply(ClientConnection& connection) {
    if (!url_command_find(connection.txn.url_commands, "https")) return;
    HttpHeader& request = *connection.txn.request;
    if (request.flags & HEADER_FLAG_NO_PORT) {
        request.port = 443;
        header_complete(request);
    }
    connection.txn.flags |= CONN_HTTPS_COMMAND | CONN_SERVER_TLS;
}

/// "template" and "profiles" answer here; "offline" asks for the cache only. True when the client
/// was answered.
bool request_command_answered(ClientConnection& connection) {
    const UrlCommandList& commands = connection.txn.url_commands;
    if (commands.empty()) return false;
    if (const UrlCommand* command = url_command_find(commands, "template")) {
        template_send(connection, command->options.empty() ? "unknown" : command->options, 200);
        return true;
    }
    if (url_command_find(commands, "profiles")) {
        show_profiles(connection);
        return true;
    }
    if (url_command_find(commands, "offline")) connection.txn.flags |= CONN_OFFLINE;
    return false;
}

// ---- request check, the cache, reaching the server, the handler ----

bool request_check_stage(ClientConnection& connection) {
    if (processors().count(Stage::RequestCheck) == 0) return true;
    // A refusing processor has answered the client and filled the access-log record.
    return processors().execute(Stage::RequestCheck, &connection, nullptr) != Verdict::Stop;
}

/// The cache's turn: false when the client was answered, by a page or by a stored copy.
bool request_cache_lookup(ClientConnection& connection) {
    if (processors().execute(Stage::CacheLookup, &connection, nullptr) == Verdict::Stop)
        return false;
    if (!connection.txn.stored) return true;
    protocol_deliver(connection);
    return false;
}

/// Compression from servers, when the general settings ask for it: a client that takes neither
/// gzip nor deflate has the server asked for them all the same, and the answer is decoded for it
/// (and for the filters) while it is held (CONN_COMPRESSED_FOR). A client that takes one sends
/// its own Accept-Encoding on; without the setting the proxy asks for nothing of its own.
void request_codings_ask(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    if (!connection.settings.compressin || request.type == HEADER_CONNECT ||
        !iequals(request.protocol, "http") || accepts_encoded_content(connection))
        return;
    connection.txn.flags |= CONN_COMPRESSED_FOR;
    request.accept_encoding = "gzip, deflate";
    if (options().loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "%s", protocol_texts::kAskingEncoded);
}

bool request_connect(ClientConnection& connection) {
    forward_route(connection);
    // The route may say why it failed (REASON); nothing earlier in this request may.
    connection.txn.variables.erase("FILTER");
    connection.txn.variables.erase("REASON");
    RouteResult route = protocol_start(connection);
    if (route == RouteResult::Connected) return true;
    putlog(LOG_ERRORS | LOG_NETWORK, protocol_texts::kConnectionFailed, connection.ip.c_str(),
           connection.txn.request->host.c_str());
    // A stored copy that was to be validated is better than the error page.
    processors().execute(Stage::ServerUnreachable, &connection, nullptr);
    if (connection.txn.stored) {
        protocol_deliver(connection);
        return false;
    }
    template_send(connection, connect_failure_template(route_failure(route)),
                  protocol_error_status(route));
    connection.txn.logentry.set_cachecode(LOG_CACHE_CONNECTION_FAILED);
    return false;
}

void request_dispatch(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    if (request.type == HEADER_CONNECT) {
        protocol_connect(connection);
        return;
    }
    connection.txn.flags |= CONN_FILTER_RESPONSE;
    if (protocols().execute(request.protocol, &connection) != -1) return;
    protocol_http(connection);
}

// ---- the keep-alive wait ----

/// Waits up to milliseconds for the client's next request. True when the client sent
/// something.
bool client_wait_input(ClientConnection& connection, int64_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0));
    for (;;) {
        pollfd client{connection.client->fd(), POLLIN | POLLRDHUP, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int rc = thread_poll(&client, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0 && (client.revents & POLLIN);
    }
}

/// Longest quick-response wait. A client that answers within it is served again on the same
/// thread without a trip through the client pool; one that takes longer costs a worker only
/// this long before it is parked.
constexpr int64_t kQuickWaitMaxMs = 2;

// The quick-response wait, in milliseconds: CLIENT_POOL_TIMEOUT scaled down as more thread
// slots are in use, and none while connections wait for a worker (this one would hold it).
int64_t quick_response_wait(const ClientConnection& connection) {
    if (threads_jobs_waiting()) return 0;
    auto m = static_cast<uint64_t>(std::max(options().maxthreads, 1));
    auto s = static_cast<uint64_t>(std::clamp(connection.slot, 0, options().maxthreads));
    auto t = static_cast<uint64_t>(std::max(options().client_pool_timeout, 0)) * 1000;
    uint64_t f =
        options().overload_factor >= 1 ? static_cast<uint64_t>(options().overload_factor) : 1;
    return std::min(static_cast<int64_t>((m - s) * t / (m + s * f)), kQuickWaitMaxMs);
}

RequestEnd client_wait_next(ClientConnection& connection, int& waited) {
    if (connection.client->read_length() > 0) {
        if (options().loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG | LOG_NETWORK, protocol_texts::kPipelined, "request_finish", __LINE__);
        return RequestEnd::next;
    }
    int64_t quick = quick_response_wait(connection);
    if (quick > 0 && client_wait_input(connection, quick)) {
        if (options().loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG | LOG_NETWORK, protocol_texts::kQuickResponse, "request_finish",
                   __LINE__);
        return RequestEnd::next;
    }
    if (net_get_error(connection.client->fd(), "request_finish", __LINE__) != 0)
        return RequestEnd::close;
    // Both buffers are empty (nothing unread, everything flushed): their blocks need not be
    // held by an idle connection.
    connection.client->clear(0);
    connection.client->clear(1);
    if (options().loglevel & LOG_DEBUG) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s", protocol_texts::kAddingToPool);
        putlog(LOG_DEBUG | LOG_NETWORK, protocol_texts::kKeepaliveWait, "request_finish", __LINE__,
               std::max(connection.keeptimeout - static_cast<int>(quick / 1000), 0));
    }
    waited = static_cast<int>(quick / 1000);
    return RequestEnd::parked;
}

}  // namespace

void protocol_set_interface_handler(InterfaceHandler handler) {
    interface_handler = handler;
}

bool isthis_interface_request(ClientConnection& connection) {
    if (!connection.txn.request) return false;
    HttpHeader& request = *connection.txn.request;
    if (request.type != HEADER_ORIGIN) return iequals(request.host, kInterfaceHost);
    // A request without Host names no site: its path says whether it is the interface's.
    if (request.host_header.empty()) {
        std::string_view path = request.path;
        size_t slash = path.find('/');
        return slash != std::string_view::npos &&
               istarts_with(path.substr(slash + 1), kInterfaceHost);
    }
    // With a Host, the interface answers only for its own name and the proxy's; for any other
    // site even a /filtrella.cfg path is that site's, so no page of the site can read the
    // interface as its own origin.
    std::string host;
    unsigned port = 0;
    if (!(split_host_header(request.host_header, host, port) && host == kInterfaceHost) &&
        !host_names_this_proxy(connection, request.host_header))
        return false;
    interface_request_adopt(request);
    return true;
}

bool process_request(ClientConnection& connection) {
    if (processors().execute(Stage::Authentication, &connection, connection.txn.body.get()) ==
            Verdict::Stop &&
        connection.txn.response) {
        // A refusal or challenge is prepared: the body the client sends is read and dropped.
        if (connection.txn.request->flags & HEADER_FLAG_HAS_BODY)
            http_transfer_discard(connection, SIDE_CLIENT);
        HttpHeader& response = *connection.txn.response;
        response.content_length = connection.txn.body ? connection.txn.body->size() : 0;
        response.flags |= HEADER_FLAG_LENGTH;
        response.chunked = 0;
        header_send(response, connection, SIDE_CLIENT, HEADER_TO_CLIENT);
        if (connection.txn.body && connection.txn.body->size() > 0 &&
            !(connection.txn.flags & CONN_HEAD))
            connection.client->write_filebuf(*connection.txn.body);
        connection.txn.response.reset();
        connection.txn.body.reset();
        return false;
    }
    if ((connection.txn.flags & CONN_REQUEST_REPLACED) && !request_replaced_redo(connection))
        return false;
    if (!connection.identity.empty()) {
        // The user's name (without its realm) for the record, the pages and the statistics.
        std::string user = connection.identity.substr(0, connection.identity.rfind('@'));
        connection.txn.logentry.username = user;
        connection.txn.variables["USERNAME"] = std::move(user);
    }
    // Only a body that goes to a server over HTTP is held; the interface and the FTP gateway
    // read theirs themselves.
    if (iequals(connection.txn.request->protocol, "http") &&
        !isthis_interface_request(connection) && !request_body_hold_for_modifiers(connection))
        return false;
    processors().execute(Stage::RequestModify, &connection, connection.txn.body.get());
    if (request_body_held(connection))
        connection.txn.request->content_length = connection.txn.body->size();
    return true;
}

void handle_request(ClientConnection& connection) {
    request_begin(connection);
    if (!request_read(connection)) return;
    HttpHeader& parsed = *connection.txn.request;
    request_mark_body(parsed);
    keepalive_check_client(connection);
    url_command_extract(connection);
    request_classify(connection);
    connection_profiles_update(connection);
    bool rewritten = false;
    if (!request_header_stage(connection, rewritten)) return;
    // A header the stage rewrote is parsed from its text, labels and all.
    if (rewritten) url_command_extract(connection);
    url_command_log(connection.txn.url_commands);
    HttpHeader& request = *connection.txn.request;
    request_mark_body(request);
    if (iequals(request.method, "HEAD")) connection.txn.flags |= CONN_HEAD;
    if (!request_body_plan(connection)) return;
    access_log_request(connection);
    if (!process_request(connection)) return;
    connection_profiles_update(connection);
    bypass_check(connection);
    if (!request_commands_check(connection)) return;
    https_command_apply(connection);
    thread_set_request(connection.requests, request.url, request.method);
    processors().execute(Stage::RequestFilter, &connection, nullptr);
    if (!request_form_check(connection)) return;
    // Every request names its host here (origin-form ones took it from Host and had their
    // profiles selected again), so the redirector and the URL filter see one form of the URL
    // whatever the request's form.
    if (processors().execute(Stage::RouteCheck, &connection, nullptr) == Verdict::Stop) return;
    access_log_request(connection);
    if (request_command_answered(connection)) return;
    if (!request_check_stage(connection)) return;
    // The FTP login is part of what the cache and the server pool tell answers apart by.
    if (iequals(request.protocol, "ftp")) ftp_login_prepare(connection);
    if (!request_cache_lookup(connection)) return;
    request_codings_ask(connection);
    if (!request_connect(connection)) return;
    if (url_command_find(connection.txn.url_commands, "proxytest")) {
        show_proxytest(connection, parent_check(connection));
        return;
    }
    request_dispatch(connection);
}

RequestEnd request_finish(ClientConnection& connection, int& waited) {
    access_log_response(connection);
    access_log_write(connection);
    request_statistics(connection);
    if (connection.txn.flags & CONN_TRANSFER_FAILED) {
        putlog(LOG_WARNINGS, protocol_texts::kTransferFailed, connection.ip.c_str());
        connection.keepalive_client = false;
        connection.keepalive_server = false;
        // Nothing of the broken answer is kept: its store was dropped uncommitted where the body
        // broke off, and one still open goes with the transaction.
    }
    // A body the client sent and nobody read would be taken for the next request.
    if (connection.txn.request && (connection.txn.request->flags & HEADER_FLAG_HAS_BODY))
        connection.keepalive_client = false;
    protocol_server_release(connection);
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG | LOG_NETWORK, protocol_texts::kKeepaliveClient, "request_finish",
               __LINE__, connection.keepalive_client ? "TRUE" : "FALSE");
    Socket* client = connection.client.get();
    bool keep = connection.keepalive_client && !(connection.txn.flags & CONN_CLIENT_DONE) &&
                client != nullptr && !client->failed();
    if (client != nullptr && !client->failed()) client->flush();
    if (connection.txn.request) connection.requests++;
    connection_reset_request(connection);
    connection.keepalive_client = false;
    if (!keep || client->failed()) return RequestEnd::close;
    return client_wait_next(connection, waited);
}
