// Templates: the pages the proxy answers with itself (errors, refusals, placeholders).
//
// A minimal page naming the status and the template; the template files of the configuration
// replace it.
#include "web/template.h"

#include <cstdint>
#include <string>

#include "http/header.h"
#include "http/protocol.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "net/socket.h"
#include "runtime/misc.h"
#include "version.h"
#include "web/template_texts.h"

namespace {

std::string reason_of(const CONNECTION_T& connection) {
    auto found = connection.variables.find("REASON");
    return found == connection.variables.end() ? std::string() : found->second;
}

}  // namespace

int64_t template_send(CONNECTION_T& connection, std::string_view name, int status) {
    if (!connection.client || connection.client->failed() || (connection.flags & CONN_CLIENT_DONE))
        return -1;
    const std::string phrase = string_to_html(http_reason_phrase(status), 0);
    const std::string shown_name = string_to_html(name, 0);
    const std::string reason = string_to_html(reason_of(connection), 0);
    Filebuf page;
    page.Addf(template_texts::kPage, status, phrase.c_str(), status, phrase.c_str(), reason.c_str(),
              shown_name.c_str(), FRELLA_VERSION);

    // A request body the proxy did not read would be taken for the next request.
    if (connection.request && (connection.request->flags & HEADER_FLAG_HAS_BODY))
        connection.keepalive_client = 0;
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->status = status;
    response->content_type = "text/html";
    response->content_length = page.size();
    response->flags |= HEADER_FLAG_LENGTH;
    putlog(LOG_TEMPLATE, template_texts::kSent, connection.ip.c_str(), std::string(name).c_str(),
           status);
    if (header_send(*response, connection, SIDE_CLIENT, HEADER_TO_CLIENT) < 0) return -1;
    if (!(connection.flags & CONN_HEAD) && connection.client->Write(page.view()) < 0) return -1;
    connection.client->Flush();
    if (connection.client->failed()) return -1;
    return static_cast<int64_t>(page.size());
}
