// The administration interface: access, referer check, login, frame and page table.
#include "web/interface.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "auth/access.h"
#include "config/general.h"
#include "http/access_rights.h"
#include "http/answer.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "proxy/interface_stats.h"
#include "runtime/options.h"
#include "runtime/text.h"
#include "stats/stats.h"
#include "templates/template.h"
#include "version.h"
#include "web/editor.h"
#include "web/interface_pages.h"
#include "web/interface_texts.h"
#include "web/session.h"

namespace texts = interface_texts;
using header_strings::iequals;
using header_strings::istarts_with;

namespace {

/// Largest form body read; the editor's forms are far smaller.
constexpr uint64_t kMaxFormBody = 1 << 20;

void (*after_load_hook)() = nullptr;

using Renderer = void (*)(InterfacePage&);
struct PageEntry {
    const char* path;
    Renderer render;
};

/// The pages, matched whole (ignoring case) against the path without its query.
constexpr PageEntry kPages[] = {
    {"/", interface_page_connections},      {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache}, {"/headers", interface_page_headers},
    {"/config", interface_page_config},     {"/save", interface_page_save},
    {"/load", interface_page_load},         {"/log", interface_page_log},
    {"/cache", interface_page_cache},       {"/pool", interface_page_pool},
    {"/prefetch", interface_page_prefetch}, {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl},       {"/ldap", interface_page_ldap},
    {"/cprofile", interface_page_cprofile}, {"/logout", nullptr},
};

std::string proxy_host_name() {
    return options().proxyhost.empty() ? proxy_hostname() : options().proxyhost;
}

std::optional<std::string> header_value(const HttpHeader& request, std::string_view name) {
    for (const HeaderLine& line : request.headers)
        if (iequals(line.name, name)) return line.value;
    return std::nullopt;
}

std::vector<std::string> header_values(const HttpHeader& request, std::string_view name) {
    std::vector<std::string> values;
    for (const HeaderLine& line : request.headers)
        if (iequals(line.name, name)) values.push_back(line.value);
    return values;
}

/// Sends a complete answer, not cached, with the header lines given.
void response_send(ClientConnection& connection, int status, const char* content_type,
                   std::string_view body, std::vector<HeaderLine> lines) {
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = status;
    response->content_type = content_type;
    response->cache_control = "no-cache";
    response->content_length = body.size();
    response->flags |= HEADER_FLAG_LENGTH;
    response->headers.push_back(HeaderLine{1, "Date", http_date(time(nullptr))});
    for (HeaderLine& line : lines) response->headers.push_back(std::move(line));
    LogEntry& log = connection.txn.logentry;
    log.status = status;
    log.size = body.size();
    std::string_view mime = content_type;
    log.mime = std::string(mime.substr(0, mime.find(';')));
    if (header_send(*response, connection, SIDE_CLIENT, HEADER_TO_CLIENT) < 0) return;
    if (!(connection.txn.flags & CONN_HEAD)) connection.client->write(body);
}

/// Sends a finished page: 200, HTML, not cached, with the cookies to set.
void interface_send_response(ClientConnection& connection, const std::string& page,
                             const std::vector<std::string>& set_cookies) {
    std::vector<HeaderLine> lines;
    for (const std::string& cookie : set_cookies)
        lines.push_back(HeaderLine{1, "Set-Cookie", cookie});
    response_send(connection, 200, "text/html; charset=utf-8", page, std::move(lines));
}

std::string login_cookie(const std::string& token, time_t lifetime) {
    return "login=" + token + "; Path=/; Max-Age=" + std::to_string(lifetime) +
           "; Expires=" + http_date(time(nullptr) + lifetime) + "; HttpOnly; SameSite=Strict";
}

/// Reads the form body of a POST; false (the connection then closes) when it is too large or
/// does not arrive whole.
bool read_form_body(ClientConnection& connection, std::string& body) {
    // The answer comes after the whole body was read; the connection is not reused after a
    // form, so nothing of a cut body can be taken for the next request.
    connection.keepalive_client = false;
    BodySource source(connection, SIDE_CLIENT);
    Filebuf buffer;
    FillResult result = body_fill(source, buffer, kMaxFormBody);
    if (result == FillResult::Overflow) {
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kBodyTooLarge, connection.ip.c_str(),
               static_cast<unsigned long long>(kMaxFormBody));
        answer_page(connection, 413, "text/plain", "413 Request Entity Too Large\n");
        return false;
    }
    if (result == FillResult::Failed) return false;
    body.assign(buffer.view());
    return true;
}

/// Whether the POST came from the interface's own pages; the refusal is logged.
bool interface_check_referer(const ClientConnection& connection, const HttpHeader& request) {
    std::optional<std::string> origin = header_value(request, "Origin");
    std::optional<std::string> referer;
    if (!request.referer.empty()) referer = request.referer;
    const auto port = static_cast<unsigned>(connection.port);
    // Reached directly, the interface's pages stand at the address the client connected to.
    const std::string address = connection.interface.find(':') == std::string::npos
                                    ? connection.interface
                                    : "[" + connection.interface + "]";
    if (interface_referer_valid(origin, referer, proxy_host_name(), port) ||
        interface_referer_valid(origin, referer, address, port))
        return true;
    if (!origin && !referer)
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kNoReferer, connection.ip.c_str());
    else
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kBadReferer, connection.ip.c_str(),
               (origin && *origin != "null" ? *origin : referer.value_or("")).c_str());
    return false;
}

void page_start(const ClientConnection& connection, std::string& out) {
    out = texts::kDocType;
    out += texts::kHeadStart;
    if (auto css =
            template_page(const_cast<ClientConnection&>(connection), "interface.css", nullptr))
        out += css->view();
    char title[512];
    snprintf(title, sizeof title, texts::kTitle, FRELLA_VERSION, html(proxy_host_name()).c_str());
    out += title;
    out += texts::kBodyStart;
    if (auto head =
            template_page(const_cast<ClientConnection&>(connection), "interfacehead", nullptr))
        out += head->view();
}

void menu_add(std::string& out, bool logout) {
    out += "<nav class=\"menu\" aria-label=\"";
    out += texts::kTopMenu;
    out += "\"><span class=\"menutitle\">";
    out += texts::kTopMenu;
    out += "</span>\n";
    for (const auto& row : texts::kMenu) {
        out += "<span class=\"menurow\">";
        for (const auto& link : row) {
            if (!link.path) continue;
            out += "<a href=\"";
            out += link.path;
            out += "\">";
            out += link.label;
            out += "</a> ";
        }
        out += "</span>\n";
    }
    if (logout)
        out +=
            "<form class=\"logout\" method=\"post\" action=\"logout\"><input type=\"submit\" "
            "value=\"" +
            std::string(texts::kLogout) + "\" id=\"logout\"></form>\n";
    out += "</nav>\n";
}

void login_form_add(std::string& out, const std::string& action, std::string_view note) {
    std::string notes = note.empty() ? "" : "<p class=\"error\">" + html(note) + "</p>\n";
    std::vector<char> form(strlen(texts::kLoginForm) + action.size() * 6 + notes.size() + 16);
    snprintf(form.data(), form.size(), texts::kLoginForm, html(action).c_str(), notes.c_str());
    out += form.data();
}

/// The login: true when the page may be shown. Sets `admin` when the entry has an interface
/// user and password and the client logged in with them (by the form or the cookie).
struct LoginResult {
    bool pass = false;
    bool admin = false;
    std::string note;
};

LoginResult interface_login(ClientConnection& connection, const HttpHeader& request,
                            const CGIMap& args, bool form_valid,
                            std::vector<std::string>& set_cookies) {
    const std::string& user = connection.interface_user;
    const std::string& password = connection.interface_password;
    // An entry without both an interface user and password gives the read-only pages.
    if (user.empty() || password.empty()) return {true, false, {}};
    SessionTable& sessions = interface_sessions();
    time_t now = time(nullptr);
    std::optional<std::string> token = cookie_find(header_values(request, "Cookie"), "login");
    if (token && sessions.renew(*token, user, password, now)) {
        set_cookies.push_back(login_cookie(*token, SessionTable::kLifetime));
        return {true, true, {}};
    }
    if (!form_valid || !args.has("username")) return {};
    if (credentials_equal(args.get("username"), args.get("password"), user, password)) {
        putlog(LOG_SECURITY, texts::kLoggedIn, connection.ip.c_str(), user.c_str());
        set_cookies.push_back(
            login_cookie(sessions.create(user, password, now), SessionTable::kLifetime));
        return {true, true, {}};
    }
    putlog(LOG_WARNINGS | LOG_SECURITY, texts::kLoginFailed, connection.ip.c_str(),
           args.get("username").c_str());
    return {false, false, texts::kLoginFailedNote};
}

/// Whether the client may read a page meant for scripts ("/metrics", "/ldapcache"): always for
/// an entry without an interface login (the read-only pages), otherwise with the login cookie
/// or, for a monitoring system, Basic credentials of the interface user. A refused attempt is
/// logged like a refused form login.
bool script_login(ClientConnection& connection, const HttpHeader& request) {
    const std::string& user = connection.interface_user;
    const std::string& password = connection.interface_password;
    if (user.empty() || password.empty()) return true;
    std::optional<std::string> token = cookie_find(header_values(request, "Cookie"), "login");
    if (token && interface_sessions().renew(*token, user, password, time(nullptr))) return true;
    if (request.authorization.empty()) return false;
    std::optional<BasicLogin> given = basic_login_parse(request.authorization);
    if (given && credentials_equal(given->user, given->password, user, password)) return true;
    putlog(LOG_WARNINGS | LOG_SECURITY, texts::kLoginFailed, connection.ip.c_str(),
           given ? given->user.c_str() : "");
    return false;
}

void script_refuse(ClientConnection& connection, const HttpHeader& request) {
    // The request's body (none is expected) is not read: the connection ends after the answer.
    if (request.flags & HEADER_FLAG_HAS_BODY) connection.keepalive_client = false;
    response_send(connection, 401, "text/plain", texts::kUnauthorized,
                  {HeaderLine{1, "WWW-Authenticate", texts::kMetricsChallenge}});
}

void metrics_send(ClientConnection& connection, const HttpHeader& request) {
    if (!script_login(connection, request)) return script_refuse(connection, request);
    interface_stats_send(connection, "/metrics");
}

/// The DN cache for scripts. It names every directory user and their groups: it needs the
/// interface right, and the login when the entry has one, like the "ldap" page.
void ldapcache_send(ClientConnection& connection, const HttpHeader& request) {
    if (!script_login(connection, request)) return script_refuse(connection, request);
    connection.keepalive_client = false;
    response_send(connection, 200, texts::kLdapCacheType, ldap_cache_export(),
                  {HeaderLine{1, "Last-Modified", http_date(time(nullptr))}});
}

void noaccess_send(ClientConnection& connection) {
    LogEntry& log = connection.txn.logentry;
    log.set_cachecode(9);
    log.set_peercode(1);
    log.peer = "filtrella";
    // A refusal is never reported as a success: the page goes out with 403.
    if (!template_send(connection, "noaccess", 403))
        answer_page(connection, 403, "text/plain", "403 Forbidden\n");
}

void userstats_add(InterfacePage& page);

}  // namespace

std::string html(std::string_view text) {
    return string_to_html(text);
}

void page_table_start(std::string& out, std::string_view heading,
                      std::initializer_list<const char*> columns) {
    if (!heading.empty()) out += "<h2>" + html(heading) + "</h2>\n";
    out += "<div class=\"scroll\"><table class=\"list\"><tr>";
    for (const char* column : columns) out += "<th>" + std::string(column) + "</th>";
    out += "</tr>\n";
}

void page_table_row(std::string& out, size_t row, std::initializer_list<std::string_view> cells) {
    out += row % 2 == 0 ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
    for (std::string_view cell : cells) out += "<td>" + html(cell) + "</td>";
    out += "</tr>\n";
}

void page_table_end(std::string& out) {
    out += "</table></div>\n";
}

void page_note(std::string& out, std::string_view text, const char* css_class) {
    out += "<p class=\"";
    out += css_class;
    out += "\">" + html(text) + "</p>\n";
}

std::string interface_login_action(std::string_view path, bool origin_form) {
    // A page of the table posts to its own name (the root shows the connections page); both
    // stand one "/" below the interface's root, so the relative name stays there.
    if (path == "/") return "connections";
    for (const PageEntry& entry : kPages)
        if (entry.render && iequals(path, entry.path)) return entry.path + 1;
    // Anything else (logout, an unknown page) logs in on the connections page, named from the
    // interface's root so that no part of the request's path is kept.
    return origin_form ? "/filtrella.cfg/connections" : "/connections";
}

void web_set_after_load(void (*after_load)()) {
    after_load_hook = after_load;
}

void interface_after_load() {
    if (after_load_hook) after_load_hook();
}

namespace {

void userstats_add(InterfacePage& page) {
    ClientConnection& connection = page.connection;
    page.out += "<h1>" + std::string(texts::kUserStatsTitle) + "</h1>\n";
    const Stats* shown = nullptr;
    std::shared_ptr<Stats> own;
    if (connection.rule_stats) {
        // Only an administrator sees what everyone on the entry did.
        if (connection.txn.access_flags & ACCESS_INTERFACE) {
            shown = &connection.rule_stats->all();
        } else {
            own = connection.rule_stats->find_client(connection.identity);
            shown = own.get();
        }
    }
    page.out += "<table class=\"stats\" width=\"100%\">\n";
    if (shown)
        shown->display(page.out);
    else
        page.out += "<tr><td>" + std::string(texts::kNoFigures) + "</td></tr>\n";
    page.out += "</table>\n";
}

}  // namespace

void web_interface_handle(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    InterfacePath where = interface_path(request.path, request.type == HEADER_ORIGIN);
    if (istarts_with(where.path, "/template/")) {
        std::string name = where.path.substr(10);
        if (!template_send(connection, name, 200)) template_send(connection, "nofile", 404);
        return;
    }
    LogEntry& log = connection.txn.logentry;
    log.set_cachecode(2);
    log.set_peercode(1);
    log.peer = "filtrella";
    log.status = 200;
    const bool rights = (connection.txn.access_flags & ACCESS_INTERFACE) != 0;
    const bool userstats = iequals(where.path, "/userstats");
    if (!rights && !userstats) return noaccess_send(connection);
    if (where.bare) return answer_redirect(connection, 302, "filtrella.cfg/");
    if (iequals(where.path, "/metrics")) return metrics_send(connection, request);
    if (iequals(where.path, "/ldapcache")) return ldapcache_send(connection, request);
    // Arguments of the address are read by every page; only a form posted from the
    // interface's own pages can change anything.
    CGIMap args(where.query);
    bool form_valid = false;
    if (iequals(request.method, "POST")) {
        std::string body;
        if (!read_form_body(connection, body)) return;
        if (interface_check_referer(connection, request)) {
            args.parse(body);
            form_valid = true;
        }
    }
    if (!args.empty()) putlog(LOG_DEBUG | LOG_REQUESTS, texts::kCgiArguments, args.names().c_str());

    std::string out;
    std::vector<std::string> set_cookies;
    page_start(connection, out);
    InterfacePage page{connection, args, false, false, out};
    if (userstats) {
        menu_add(out, false);
        out += texts::kContentStart;
        userstats_add(page);
        out += texts::kPageEnd;
        return interface_send_response(connection, out, set_cookies);
    }
    LoginResult login = interface_login(connection, request, args, form_valid, set_cookies);
    if (login.pass && login.admin && iequals(where.path, "/logout") && form_valid) {
        if (auto token = cookie_find(header_values(request, "Cookie"), "login"))
            interface_sessions().end(*token);
        set_cookies.assign(1, login_cookie("", 0));
        login = LoginResult{false, false, texts::kLoggedOut};
    }
    if (!login.pass) {
        out += texts::kContentStart;
        login_form_add(out, interface_login_action(where.path, request.type == HEADER_ORIGIN),
                       login.note);
        out += texts::kPageEnd;
        return interface_send_response(connection, out, set_cookies);
    }
    page.admin = login.admin;
    page.change = login.admin && form_valid;
    menu_add(out, login.admin);
    out += texts::kContentStart;
    if (!login.admin) page_note(out, texts::kReadOnly);
    for (const PageEntry& entry : kPages) {
        if (!iequals(where.path, entry.path)) continue;
        if (entry.render) entry.render(page);
        break;
    }
    out += texts::kPageEnd;
    interface_send_response(connection, out, set_cookies);
}
