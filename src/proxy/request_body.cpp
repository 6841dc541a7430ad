// Request bodies held whole before they go out: for the request-body modifiers, and for a parent
// proxy that may ask for a login, to which the body must be sent again.
#include "proxy/request_body.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "http/access_record.h"
#include "http/body.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_strings.h"
#include "http/stages.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "proxy/request_body_texts.h"
#include "runtime/options.h"
#include "templates/template.h"

namespace texts = request_body_texts;
using header_strings::iequals;

namespace {

/// The largest body held: the general settings' upload buffer, or the built-in limit.
uint64_t upload_buffer(const ClientConnection& connection) {
    return connection.settings.maxubuffer > 0 ? connection.settings.maxubuffer
                                              : PROTOCOL_BUFFER_DEFAULT;
}

bool has_unread_body(const ClientConnection& connection) {
    return connection.txn.request && (connection.txn.request->flags & HEADER_FLAG_HAS_BODY);
}

/// A client that waits for "100 Continue" before it sends its body is told to go on; the server
/// is not asked again, as the body it gets is already here.
void continue_client(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    bool expects = false;
    std::erase_if(request.headers, [&expects](const HeaderLine& line) {
        const bool expect = iequals(line.name, "Expect");
        expects = expects || expect;
        return expect;
    });
    if (expects && request.version == 2 && connection.client)
        connection.client->write(std::string_view(texts::kContinue));
}

enum class Hold { Held, TooLarge, Answered };

/// Reads the whole request body into `txn.body` when it fits the upload buffer. A declared
/// length over it is left unread (TooLarge); a chunked body is read until it outgrows it, and
/// is then refused, since what was read of it can no longer stream.
Hold hold(ClientConnection& connection) {
    HttpHeader& request = *connection.txn.request;
    const uint64_t limit = upload_buffer(connection);
    if (!request.chunked && request.content_length > limit) {
        if (options().loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, texts::kExceeds, static_cast<size_t>(request.content_length),
                   static_cast<int>(std::min<uint64_t>(limit, INT_MAX)));
        return Hold::TooLarge;
    }
    continue_client(connection);
    auto body = std::make_unique<Filebuf>();
    BodySource source(connection, SIDE_CLIENT);
    // One byte over the limit tells a body that outgrew it from one that just fits.
    const FillResult filled = body_fill(source, *body, limit + 1);
    request.flags &= ~HEADER_FLAG_HAS_BODY;
    if (filled == FillResult::Overflow) {
        request_body_refuse(connection, limit, texts::kLimitType);
        return Hold::Answered;
    }
    if (filled == FillResult::Failed) {
        connection.keepalive_client = false;
        connection.txn.flags |= CONN_TRANSFER_FAILED;
        if (connection.client && !connection.client->failed())
            template_send(connection, "badrequest", request_body_late(connection) ? 408 : 400);
        return Hold::Answered;
    }
    if (options().loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, texts::kBuffered, "request_body", __LINE__,
               static_cast<size_t>(body->size()));
    // The body goes out with its length, whatever framing it came in.
    request.chunked = 0;
    request.content_length = body->size();
    request.flags |= HEADER_FLAG_LENGTH;
    connection.txn.body = std::move(body);
    connection.txn.flags &= ~CONN_UPLOAD_STREAMED;
    connection.txn.flags |= CONN_UPLOAD_HELD;
    return Hold::Held;
}

}  // namespace

void request_body_refuse(ClientConnection& connection, uint64_t limit,
                         std::string_view limit_type) {
    Transaction& txn = connection.txn;
    txn.variables["FILTER"] = texts::kFilter;
    txn.variables["REASON"] = std::to_string(limit);
    txn.variables["LIMIT_TYPE"] = limit_type;
    txn.variables["UPLOADLIMIT"] = std::to_string(limit);
    connection.keepalive_client = false;
    template_send(connection, "uploadlimit", 413);
    access_log_refusal(connection, 413, "limit_section", std::to_string(limit));
}

bool request_body_hold_for_modifiers(ClientConnection& connection) {
    if (!has_unread_body(connection) || request_body_held(connection)) return true;
    // Asked with no buffer, a modifier says whether it would change the body.
    if (processors().count(Stage::RequestModify) == 0 ||
        processors().execute(Stage::RequestModify, &connection, nullptr) != Verdict::Stop)
        return true;
    return hold(connection) != Hold::Answered;
}

bool request_body_hold_for_login(ClientConnection& connection) {
    const Transaction& txn = connection.txn;
    if (txn.proxy_type != ProxyType::Http || txn.proxy_user.empty() || txn.proxy_password.empty())
        return true;
    if (!has_unread_body(connection) || request_body_held(connection)) return true;
    return hold(connection) != Hold::Answered;
}

bool request_body_held(const ClientConnection& connection) {
    return (connection.txn.flags & CONN_UPLOAD_HELD) && connection.txn.body;
}

bool request_body_streamed(const ClientConnection& connection) {
    return (connection.txn.flags & CONN_UPLOAD_STREAMED) != 0;
}

bool request_body_send_held(ClientConnection& connection) {
    Socket* server = connection.server.get();
    if (server != nullptr && !server->failed()) {
        if (connection.txn.body->size() > 0) server->write_filebuf(*connection.txn.body);
        server->flush();
        if (!server->failed()) return true;
    }
    putlog(LOG_WARNINGS | LOG_NETWORK, texts::kHeldSendFailed, connection.ip.c_str(),
           connection.txn.request->host.c_str());
    return false;
}

void request_body_login_refused(ClientConnection& connection) {
    const uint64_t limit = upload_buffer(connection);
    putlog(LOG_ERRORS | LOG_FORWARD, texts::kTooLargeForLogin, connection.ip.c_str(),
           static_cast<unsigned long long>(limit), connection.txn.proxy_host.c_str(),
           connection.txn.proxy_port);
    connection.server.reset();
    connection.server_key.clear();
    connection.keepalive_server = false;
    request_body_refuse(connection, limit, texts::kLimitType);
}
