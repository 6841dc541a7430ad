// FTP gateway.
#include "proxy/ftp.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/general.h"
#include "http/access_record.h"
#include "http/access_rights.h"
#include "http/answer.h"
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
#include "proxy/command_pages.h"
#include "proxy/ftp_control.h"
#include "proxy/ftp_listing.h"
#include "proxy/ftp_page.h"
#include "proxy/ftp_texts.h"
#include "proxy/proto_http.h"
#include "runtime/base64.h"
#include "runtime/options.h"
#include "runtime/url.h"
#include "templates/template.h"
#include "upstream/parent_connect.h"

namespace texts = ftp_texts;
using header_strings::iequals;

namespace {

/// The gateway's settings, handed by the root; the schema's defaults apply without it.
const FtpSection* ftp_settings_source = nullptr;

/// Largest form body an action may post.
constexpr uint64_t kFormMax = 65536;

using Arguments = std::multimap<std::string, std::string>;

/// Form arguments: pieces split at "&", the last "=" of each separating name and value, both
/// decoded. A piece without "=" is no argument.
Arguments arguments_parse(std::string_view text) {
    Arguments out;
    while (!text.empty()) {
        const size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        const size_t eq = piece.rfind('=');
        if (eq == std::string_view::npos) continue;
        out.emplace(url_decode(piece.substr(0, eq), eq),
                    url_decode(piece.substr(eq + 1), piece.size() - eq - 1));
    }
    return out;
}

std::string argument(const Arguments& arguments, const std::string& name) {
    auto it = arguments.find(name);
    return it == arguments.end() ? std::string() : it->second;
}

/// One request's state: the control connection, the path (decoded for commands and as in the
/// URL for links) and the query's arguments.
struct Session {
    ClientConnection& connection;
    HttpHeader& request;
    FtpControl control;
    std::string path;      ///< decoded, without the query
    std::string url_path;  ///< as in the URL, without the query
    std::string query;
    Arguments arguments;  ///< the query's, or a posted form's
    bool passive = true;
};

const char* ip(const Session& s) {
    return s.connection.ip.c_str();
}
const char* method(const Session& s) {
    return s.request.method.c_str();
}
const char* url(const Session& s) {
    return s.request.url.c_str();
}

/// Ends the request with a page; the control connection is not kept. Always 1: the client
/// has its answer.
int fail(Session& s, std::string_view page, int status) {
    s.connection.keepalive_server = false;
    s.connection.txn.store.reset();
    template_send(s.connection, page, status);
    return 1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- logging in ----

/// A server's login failure: a page that asks the browser for a user and password (401 with a
/// challenge, so that a Basic login can be given), recorded as the server's 530.
int refuse_login(Session& s) {
    s.connection.keepalive_server = false;
    int status = 401;
    std::unique_ptr<Filebuf> body = template_page(s.connection, "badauth", &status);
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = 401;
    response->content_type = body && !body->view().empty() ? "text/html" : "";
    response->content_length = body ? body->size() : 0;
    response->flags |= HEADER_FLAG_LENGTH;
    char realm[512];
    snprintf(realm, sizeof realm, texts::kRealm, s.request.host.c_str());
    response->www_authenticate = realm;
    if (s.request.flags & HEADER_FLAG_HAS_BODY) s.connection.keepalive_client = false;
    if (header_send(*response, s.connection, SIDE_CLIENT, HEADER_TO_CLIENT) >= 0 && body &&
        !(s.connection.txn.flags & CONN_HEAD))
        s.connection.client->write_filebuf(*body);
    access_log_own_answer(s.connection, 530, LOG_CACHE_MISS);
    s.connection.txn.logentry.size = body ? body->size() : 0;
    return 1;
}

enum class Login { Ok, BadAuth, NoReply, BadReply };

Login login(Session& s) {
    const std::string& user = s.request.user;
    FtpReply greeting = ftp_reply_read(s.control);
    for (int i = 0; i < 3 && greeting.kind() == 1; ++i) greeting = ftp_reply_read(s.control);
    if (greeting.code == -1) return Login::NoReply;
    if (greeting.kind() != 2) return Login::BadReply;
    if (options().loglevel & LOG_DEBUG) putlog(LOG_DEBUG, texts::kSendingUser, user.c_str());
    FtpReply reply = ftp_command(s.control, "USER", user);
    if (reply.code == 230) return Login::Ok;
    if (reply.code == -1) return Login::NoReply;
    if (reply.code == 530) {
        putlog(LOG_ERRORS, texts::kAuthFailed, ip(s), user.c_str());
        return Login::BadAuth;
    }
    if (reply.code != 331) return Login::BadReply;
    // The password itself never reaches the log.
    if (options().loglevel & LOG_DEBUG) putlog(LOG_DEBUG, texts::kSendingPassword, texts::kMasked);
    reply = ftp_command(s.control, "PASS", s.request.password);
    if (options().loglevel & LOG_DEBUG) putlog(LOG_DEBUG, texts::kResponse, reply.text.c_str());
    if (reply.kind() == 2) return Login::Ok;
    if (reply.code == -1) return Login::NoReply;
    if (reply.code == 530 || reply.code == 332) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, texts::kBadPassword, ip(s), user.c_str());
        return Login::BadAuth;
    }
    return Login::BadReply;
}

/// Logs in (unless the connection came from the pool logged in) and sets binary mode. A pooled
/// connection that turns out dead is replaced once. 1 when ready, else the request is answered
/// (0).
int session_open(Session& s) {
    ClientConnection& c = s.connection;
    for (int attempt = 0;; ++attempt) {
        const bool reused = (c.txn.flags & CONN_SERVER_REUSED) != 0;
        const Login result = reused ? Login::Ok : login(s);
        if (result == Login::BadAuth) {
            refuse_login(s);
            return 0;
        }
        if (result == Login::BadReply) {
            putlog(LOG_ERRORS, texts::kBadResponse, ip(s), method(s), url(s));
            fail(s, "badresponse", 502);
            return 0;
        }
        if (result == Login::Ok) {
            const FtpReply type = ftp_command(s.control, "TYPE", "I");
            if (type.code == 200) {
                c.keepalive_server = true;
                return 1;
            }
        }
        if (!reused || attempt > 0) {
            putlog(LOG_WARNINGS | LOG_REQUESTS, texts::kConnectFailed, ip(s), method(s), url(s));
            fail(s, "noconnect", 503);
            return 0;
        }
        if (protocol_reconnect(c) != RouteResult::Connected) {
            putlog(LOG_ERRORS | LOG_REQUESTS, texts::kConnectFailedAgain, ip(s), method(s), url(s));
            fail(s, "noconnect", 503);
            return 0;
        }
        c.txn.flags &= ~CONN_SERVER_REUSED;
        s.control.socket = c.server.get();
    }
}

// ---- data connections ----

FtpData data_open(Session& s, std::string_view verb, std::string_view argument) {
    if (s.passive && (options().loglevel & LOG_DEBUG))
        putlog(LOG_DEBUG, texts::kPasvSetup, ip(s), method(s), url(s));
    return ftp_transfer_setup(s.control, s.passive, verb, argument);
}

/// The time limit of a whole listing or file, as for an HTTP server's answer: bytes that keep
/// coming push it back, a trickle is cut.
MessageDeadline data_deadline(const Session& s, const Socket& data) {
    MessageDeadline deadline;
    deadline.start(data, s.connection.settings.response_timeout,
                   s.connection.settings.response_rate);
    return deadline;
}

/// Reads a data connection to its end into buffer (at most limit bytes) and the server's
/// closing reply: true when all arrived and the server says the transfer completed.
bool data_read_all(Session& s, FtpData& data, Filebuf& buffer, uint64_t limit) {
    char* area = net_work_area();
    bool whole = true;
    const MessageDeadline deadline = data_deadline(s, *data.socket);
    for (;;) {
        const int64_t n = net_read_piece(*data.socket, s.connection.client.get(), area,
                                         net_blocksize(), s.control.timeout, &deadline);
        if (n == 0) break;
        if (n < 0 || buffer.size() + static_cast<uint64_t>(n) > limit) {
            whole = false;
            break;
        }
        buffer.add({area, static_cast<size_t>(n)});
    }
    data.socket.reset();
    if (!whole) return false;
    return ftp_reply_read(s.control).kind() == 2;
}

// ---- directories ----

/// Whether a form was posted from this directory's own listing page.
bool referer_matches(const Session& s) {
    std::optional<Url> referer = url_parse(s.request.referer);
    if (!referer || referer->protocol != "ftp") return false;
    std::string path = referer->path.substr(0, referer->path.find('?'));
    return referer->host == s.request.host &&
           static_cast<unsigned>(referer->port) == s.request.port && path == s.url_path;
}

/// Reads a posted form into the session's arguments; false when it could not be read.
bool form_read(Session& s) {
    if (!(s.request.flags & HEADER_FLAG_HAS_BODY)) return true;
    BodySource source(s.connection, SIDE_CLIENT);
    Filebuf body;
    if (body_fill(source, body, kFormMax) != FillResult::Complete) return false;
    s.request.flags &= ~HEADER_FLAG_HAS_BODY;
    s.arguments = arguments_parse(body.view());
    return true;
}

bool action_changes_files(std::string_view action) {
    return action == "delete" || action == "rename" || action == "mkdir" || action == "rmdir" ||
           action == "raw";
}

void reply_note(std::string& replies, const FtpReply& reply) {
    if (!replies.empty()) replies += "; ";
    replies += reply.code == -1 ? std::string("-") : reply.text;
}

/// Carries out a file action; the server's replies go into replies. False when the action was
/// refused (the client has been answered).
bool action_run(Session& s, std::string& replies) {
    const std::string action = argument(s.arguments, "action");
    if (!action_changes_files(action)) return true;
    const bool posted = iequals(s.request.method, "POST");
    if (!posted || !(s.connection.txn.access_flags & ACCESS_URL_COMMANDS) || !referer_matches(s)) {
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kActionRefused, ip(s), action.c_str(), url(s));
        fail(s, "noaccess", 403);
        return false;
    }
    const std::string arg = argument(s.arguments, "argument");
    std::vector<std::string> files;
    auto range = s.arguments.equal_range("filename");
    for (auto it = range.first; it != range.second; ++it) files.push_back(it->second);
    for (const std::string& text : files)
        if (!ftp_argument_valid(text)) {
            putlog(LOG_WARNINGS | LOG_SECURITY, texts::kBadPath, ip(s), url(s));
            fail(s, "badrequest", 400);
            return false;
        }
    if (action == "mkdir" && !arg.empty()) reply_note(replies, ftp_command(s.control, "MKD", arg));
    if (action == "raw" && !arg.empty()) {
        if (!ftp_settings_source ||
            ftp_settings_source->settings(s.connection.config)->rawcommands != 1) {
            putlog(LOG_WARNINGS | LOG_SECURITY, texts::kRawOff, ip(s));
            fail(s, "noaccess", 403);
            return false;
        }
        reply_note(replies, ftp_command(s.control, arg));
    }
    for (const std::string& file : files) {
        if (action == "delete") reply_note(replies, ftp_command(s.control, "DELE", file));
        if (action == "rmdir") reply_note(replies, ftp_command(s.control, "RMD", file));
        if (action == "rename" && !arg.empty()) {
            const FtpReply from = ftp_command(s.control, "RNFR", file);
            reply_note(replies, from);
            if (from.code == 350) reply_note(replies, ftp_command(s.control, "RNTO", arg));
        }
    }
    return true;
}

DirSortKey sort_key(std::string_view field) {
    if (field == "name") return DirSortKey::Name;
    if (field == "size") return DirSortKey::Size;
    if (field == "date") return DirSortKey::Time;
    return DirSortKey::None;
}

/// The request's own order when it names a valid one, else the settings'.
void listing_sort(Session& s, std::vector<DirEntry>& entries) {
    const std::string order = argument(s.arguments, "order");
    const DirSortKey key = sort_key(argument(s.arguments, "field"));
    if ((order == "ascending" || order == "descending") && key != DirSortKey::None) {
        dir_list_sort(entries, order == "descending", key);
        return;
    }
    if (!ftp_settings_source) return;
    const SettingsView<FtpSettings> ftp = ftp_settings_source->settings(s.connection.config);
    const int field = ftp->sortfield;
    if (field < 1 || field > 3) return;
    dir_list_sort(entries, ftp->sortorder == 1, static_cast<DirSortKey>(field));
}

int directory_serve(Session& s) {
    ClientConnection& c = s.connection;
    // A directory is never a stored file.
    if (c.txn.validating) {
        c.txn.flags &= ~CONN_VALIDATING;
        c.txn.validating.reset();
    }
    if (s.url_path.back() != '/') {
        answer_redirect(c, 302, s.url_path + "/" + (s.query.empty() ? "" : "?" + s.query));
        return 1;
    }
    if (!form_read(s)) {
        c.keepalive_client = false;
        return fail(s, "badrequest", request_body_late(c) ? 408 : 400);
    }
    std::string replies;
    if (!action_run(s, replies)) return 1;
    FtpData data = data_open(s, "LIST", "");
    Filebuf listing;
    if (!data.socket || !data_read_all(s, data, listing, protocol_buffer_limit(c))) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, texts::kListFailed, ip(s), method(s), url(s));
        return fail(s, "noconnect", 502);
    }
    if (url_command_find(c.txn.url_commands, "raw")) {
        show_filebuf(c, listing);
        return 1;
    }
    std::vector<DirEntry> entries = dir_list_parse(listing.view());
    const std::string pattern = argument(s.arguments, "argument");
    if (argument(s.arguments, "action") == "rematch" && !pattern.empty())
        dir_list_filter(entries, pattern);
    listing_sort(s, entries);
    FtpPageInfo info{s.request.host, static_cast<int>(s.request.port), s.url_path, replies};
    answer_page(c, 200, "text/html", ftp_page_render(info, entries), "no-store");
    return 1;
}

// ---- files ----

/// The exact size of the file as the server reports it now (SIZE), or none.
std::optional<uint64_t> file_size(Session& s, const std::string& name) {
    const FtpReply reply = ftp_command(s.control, "SIZE", name);
    if (reply.code != 213 || reply.text.size() < 5) return std::nullopt;
    uint64_t size = 0;
    if (!header_strings::parse_u64(header_strings::trim_blanks(reply.text.substr(4)), size))
        return std::nullopt;
    return size;
}

/// The answer made from the listing meets the server-answer stage like a server's: a copy being
/// validated is delivered when the listing shows its stored time (true: the client was
/// answered), and the cache may take a store for the file.
bool answer_stage_served(Session& s) {
    ClientConnection& c = s.connection;
    // The stage may close the server connection it takes to hold an unread body; the control
    // connection holds none and stays.
    std::unique_ptr<Socket> control = std::move(c.server);
    processors().execute(Stage::ServerAnswer, &c, nullptr);
    c.server = std::move(control);
    c.keepalive_server = true;
    if (!c.txn.stored) return false;
    c.txn.store.reset();
    protocol_deliver(c);
    return true;
}

void chunk_write(Socket& client, std::string_view piece) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    client.write(size);
    client.write(piece);
    client.write("\r\n");
}

/// Streams the file to the client (and into the cache object when one is open). The last piece
/// waits until the file is known to be whole: the data connection closed after exactly the
/// announced length, and the server confirmed the transfer. A file that is not whole never
/// looks whole to the client and is never kept.
bool file_stream(Session& s, FtpData& data, std::optional<uint64_t> length, bool chunked) {
    ClientConnection& c = s.connection;
    Socket& client = *c.client;
    client.set_blocking(true);
    AnswerStore* store = c.txn.store.get();
    char* area = net_work_area();
    std::string held;
    uint64_t total = 0;
    bool whole = true;
    auto send = [&](std::string_view piece) {
        if (piece.empty() || client.failed()) return;
        if (chunked)
            chunk_write(client, piece);
        else
            client.write(piece);
    };
    const MessageDeadline deadline = data_deadline(s, *data.socket);
    for (;;) {
        const int64_t n = net_read_piece(*data.socket, &client, area, net_blocksize(),
                                         s.control.timeout, &deadline);
        if (n == 0) break;
        total += n > 0 ? static_cast<uint64_t>(n) : 0;
        if (n < 0 || (length && total > *length)) {
            whole = false;
            break;
        }
        send(held);
        held.assign(area, static_cast<size_t>(n));
        if (store && !store->add(held)) store = nullptr;
    }
    data.socket.reset();
    whole = whole && (!length || total == *length) && ftp_reply_read(s.control).kind() == 2;
    c.txn.bytes = total;
    if (!whole) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, texts::kIncomplete, ip(s), url(s));
        c.txn.store.reset();
        c.txn.flags |= CONN_TRANSFER_FAILED;
        c.keepalive_client = false;
        c.keepalive_server = false;
        client.flush();
        return false;
    }
    send(held);
    if (chunked && !client.failed()) client.write("0\r\n\r\n");
    if (store) store->commit();
    c.txn.store.reset();
    client.flush();
    return true;
}

/// The file read whole and passed through the response stages before it is sent with its
/// length.
void file_buffered(Session& s, FtpData& data, std::optional<uint64_t> length) {
    ClientConnection& c = s.connection;
    c.txn.store.reset();
    Filebuf body;
    const bool whole = data_read_all(s, data, body, protocol_buffer_limit(c)) &&
                       (!length || body.size() == *length);
    if (!whole) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, texts::kIncomplete, ip(s), url(s));
        c.txn.response.reset();
        fail(s, "badresponse", 502);
        return;
    }
    if (processors().execute(Stage::ResponseCheck, &c, &body) == Verdict::Stop) return;
    processors().execute(Stage::ResponseModify, &c, &body);
    HttpHeader& response = *c.txn.response;
    response.content_length = body.size();
    response.flags |= HEADER_FLAG_LENGTH;
    response.chunked = 0;
    if (header_send(response, c, SIDE_CLIENT, HEADER_TO_CLIENT) >= 0) c.client->write_filebuf(body);
    c.txn.bytes = body.size();
}

/// Whether the content filters take the body before it goes out. A body too large to hold is
/// shown to the response check without a buffer first; true in `refused` when it refused.
bool file_needs_buffer(Session& s, bool& refused) {
    ClientConnection& c = s.connection;
    refused = false;
    if (!(c.txn.flags & CONN_FILTER_RESPONSE)) return false;
    const bool buffered = buffer_check(c);
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, texts::kBuffering, ip(s), buffered ? 1 : 0,
               (c.txn.flags & CONN_FILTER_RESPONSE) ? 1 : 0);
    if (buffered) return true;
    const HttpHeader& response = *c.txn.response;
    const bool too_large = !(response.flags & HEADER_FLAG_LENGTH) ||
                           response.content_length > protocol_buffer_limit(c);
    if ((c.txn.flags & CONN_FILTER_RESPONSE) && too_large &&
        processors().count(Stage::ResponseCheck) > 0 &&
        processors().execute(Stage::ResponseCheck, &c, nullptr) == Verdict::Stop) {
        c.keepalive_server = false;
        refused = true;
    }
    return false;
}

std::unique_ptr<HttpHeader> file_header(const DirEntry* entry, std::optional<uint64_t> length) {
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = 200;
    response->content_type = "application/octet-stream";
    response->mime_type = response->content_type;
    if (entry) response->last_modified = http_date(static_cast<time_t>(entry->when));
    if (length) {
        response->content_length = *length;
        response->flags |= HEADER_FLAG_LENGTH;
    }
    // The text a cache object keeps as the answer's header.
    response->raw = "HTTP/1.1 200 OK\r\nContent-Type: " + response->content_type + "\r\n";
    if (length) response->raw += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (entry) response->raw += "Last-Modified: " + response->last_modified + "\r\n";
    response->raw += "\r\n";
    return response;
}

int file_serve(Session& s) {
    ClientConnection& c = s.connection;
    const size_t slash = s.path.rfind('/');
    const std::string parent = s.path.substr(0, slash + 1);
    const std::string name = s.path.substr(slash + 1);
    const FtpReply cwd = ftp_command(s.control, "CWD", parent);
    if (cwd.code == -1) return fail(s, "noconnect", 503);
    if (cwd.kind() == 5) {
        putlog(LOG_REQUESTS, texts::kFileNotFound, ip(s), method(s), url(s));
        return fail(s, "nofile", 404);
    }
    if (cwd.kind() != 2) {
        putlog(LOG_ERRORS, texts::kBadResponse, ip(s), method(s), url(s));
        return fail(s, "badresponse", 502);
    }
    FtpData list = data_open(s, "LIST", "");
    Filebuf listing;
    if (!list.socket || !data_read_all(s, list, listing, protocol_buffer_limit(c))) {
        putlog(LOG_WARNINGS | LOG_REQUESTS, texts::kListFailed, ip(s), method(s), url(s));
        return fail(s, "noconnect", 502);
    }
    const std::vector<DirEntry> entries = dir_list_parse(listing.view());
    const DirEntry* entry = nullptr;
    for (const DirEntry& e : entries)
        if (!e.is_dir && e.name == name) entry = &e;
    if (!entry) putlog(LOG_WARNINGS | LOG_REQUESTS, texts::kNoFileInfo, ip(s), method(s), url(s));
    const std::optional<uint64_t> length = file_size(s, name);
    // Without the file in the listing a stored copy cannot be validated: its answer has no time.
    c.txn.response = file_header(entry, length);
    const bool validating = (c.txn.flags & CONN_VALIDATING) && c.txn.validating;
    if (answer_stage_served(s)) {
        if (validating) putlog(LOG_CACHE, texts::kValidated, ip(s), url(s));
        return 1;
    }
    if (validating) putlog(LOG_CACHE, texts::kValidationFailed, ip(s), url(s));
    c.txn.response = file_header(entry, length);
    // Only anonymous files the listing shows are kept.
    if (!entry || !iequals(s.request.user, texts::kAnonymous)) c.txn.store.reset();
    const bool kept = c.txn.store && c.txn.store->open(c, false);
    if (kept && (options().loglevel & LOG_CACHE)) putlog(LOG_CACHE, texts::kCreate, ip(s), url(s));
    if (!kept) xcache_header_update(c, true);
    bool refused = false;
    const bool buffered = file_needs_buffer(s, refused);
    if (refused) return 1;
    if (c.txn.flags & CONN_HEAD) {
        c.txn.store.reset();
        header_send(*c.txn.response, c, SIDE_CLIENT, HEADER_TO_CLIENT);
        return 1;
    }
    FtpData data = data_open(s, "RETR", name);
    if (!data.socket) {
        putlog(LOG_ERRORS, texts::kRetrieveFailed, ip(s), method(s), url(s));
        c.txn.response.reset();
        return fail(s, data.reply.kind() == 5 ? "nofile" : "noconnect",
                    data.reply.kind() == 5 ? 404 : 502);
    }
    if (buffered) {
        file_buffered(s, data, length);
        return 1;
    }
    HttpHeader& response = *c.txn.response;
    // Without an exact size a client of HTTP/1.1 sees the end by the last chunk; others by
    // the close.
    const bool chunked = !length && s.request.version == 2;
    response.chunked = chunked ? 1 : 0;
    if (!length && !chunked) c.keepalive_client = false;
    if (header_send(response, c, SIDE_CLIENT, HEADER_TO_CLIENT) < 0) {
        c.txn.store.reset();
        c.keepalive_server = false;
        return 1;
    }
    file_stream(s, data, length, chunked);
    return 1;
}

/// Splits the URL's path at "?" and decodes it for the commands; false when it holds a line
/// break or NUL once decoded (a second command would ride on it).
bool session_path(Session& s) {
    const std::string& full = s.request.path.empty() ? std::string("/") : s.request.path;
    const size_t question = full.find('?');
    s.url_path = full.substr(0, question);
    if (s.url_path.empty()) s.url_path = "/";
    if (question != std::string::npos) {
        s.query = full.substr(question + 1);
        s.arguments = arguments_parse(s.query);
    }
    s.path = percent_decode(s.url_path);
    return ftp_argument_valid(s.path);
}

}  // namespace

void ftp_set_section(const FtpSection* section) {
    ftp_settings_source = section;
}

void ftp_login_prepare(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    if (!request.user.empty()) return;
    std::string_view authorization = header_strings::trim_blanks(request.authorization);
    if (header_strings::istarts_with(authorization, "Basic ")) {
        std::string decoded;
        if (from64tobits(header_strings::trim_blanks(authorization.substr(6)), decoded, 1024) > 0 &&
            decoded.find(':') != std::string::npos) {
            const size_t colon = decoded.find(':');
            request.user = decoded.substr(0, colon);
            request.password = decoded.substr(colon + 1);
            request.flags |= HEADER_FLAG_AUTH;
            return;
        }
    }
    const FtpSettings defaults;
    const SettingsView<FtpSettings> ftp = ftp_settings_source
                                              ? ftp_settings_source->settings(connection.config)
                                              : SettingsView<FtpSettings>(&defaults);
    std::string user = ftp->ftpuser;
    std::string password = ftp->ftppassword;
    // A configured account is meant for the servers listed with it, not for whichever server
    // a client names.
    if (user.empty() ||
        (!iequals(user, texts::kAnonymous) && !ftp->ftpuser_allowed(request.host))) {
        user = texts::kAnonymous;
        password = texts::kAnonymousPassword;
    }
    request.user = std::move(user);
    request.password = std::move(password);
}

int protocol_ftp(ClientConnection* connection) {
    ClientConnection& c = *connection;
    HttpHeader& request = *c.txn.request;
    if (c.txn.proxy_type == ProxyType::Http) return -1;
    putlog(LOG_REQUESTS, texts::kRequest, request.method.c_str(), request.url.c_str());
    if (request.user.empty()) ftp_login_prepare(c);
    Session s{c, request, FtpControl{}, {}, {}, {}, {}, true};
    s.control.socket = c.server.get();
    std::optional<SettingsView<FtpSettings>> ftp;
    if (ftp_settings_source) ftp.emplace(ftp_settings_source->settings(c.config));
    s.control.timeout = ftp ? std::max((*ftp)->timeout, 1) : 60;
    s.control.client = c.ip;
    s.passive = !ftp || (*ftp)->passive != 0;
    s.control.source = protocol_source_address(c);
    if (c.txn.proxy_type != ProxyType::Direct) {
        // The control connection's peer is then the SOCKS server or parent, not the FTP server:
        // a port the FTP server names is no place to connect to there. The data connection goes
        // through the SOCKS server too, to the server the control connection asked for (none
        // through a tunnelling parent); a server behind it could not reach an active port here.
        s.passive = true;
        s.control.open_data = [&c](int port) {
            return protocol_socks_open(c, c.txn.request->host, port);
        };
    }
    c.keepalive_server = false;
    if (!s.control.socket) return fail(s, "noconnect", 503);
    if (!session_path(s)) {
        putlog(LOG_WARNINGS | LOG_SECURITY, texts::kBadPath, ip(s), url(s));
        return fail(s, "badrequest", 400);
    }
    if (!session_open(s)) return 1;
    const FtpReply cwd = ftp_command(s.control, "CWD", s.path);
    if (cwd.code == -1) {
        putlog(LOG_ERRORS | LOG_REQUESTS, texts::kCwdFailed, ip(s), s.path.c_str());
        return fail(s, "noconnect", 503);
    }
    if (cwd.kind() == 2) return directory_serve(s);
    if (cwd.kind() == 5) return file_serve(s);
    putlog(LOG_ERRORS, texts::kBadResponse, ip(s), method(s), url(s));
    return fail(s, "badresponse", 502);
}
