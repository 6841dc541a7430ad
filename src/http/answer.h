// Answers the proxy composes itself: a page it built, or a redirect.
#pragma once

#include <string_view>

struct ClientConnection;

/// Sends `body` as a complete response with its length. A request body nobody read ends the
/// connection after the answer. The access-log record takes the status.
void answer_page(ClientConnection& connection, int status, std::string_view content_type,
                 std::string_view body, std::string_view cache_control = "no-store");
/// Sends a redirect to `location`, without a body.
void answer_redirect(ClientConnection& connection, int status, std::string_view location);
