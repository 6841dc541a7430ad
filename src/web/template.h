// Templates: the pages the proxy answers with itself (errors, refusals, placeholders).
#pragma once

#include <string_view>

struct CONNECTION_T;

/// Answers the client with the page of the template `name` and the HTTP status `status`
/// (the header only for a HEAD request). Keeps the client connection only when the request's
/// body was consumed and keep-alive allows it. Returns the bytes of the page, or -1 when the
/// client could not be written to.
int64_t template_send(CONNECTION_T& connection, std::string_view name, int status);
