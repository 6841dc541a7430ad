// The page of the URL command "cookies": the cookies the client sent and the server set.
#pragma once

#include "http/stages.h"

/// The cookies the client sent and the server set, by name (values are credentials and never
/// shown), with their expiry date, domain and path.
void cookies_show(ClientConnection& connection);
/// Response-filter processor: answers the "cookies" command with the page, in place of the
/// answer (Stop); Continue for every other request.
Verdict cookies_page_run(void* self, ClientConnection* connection, Filebuf* buffer);
