// The cache on the request path: it joins a request only through the stage table. The lookup
// hands the engine a stored copy to deliver (or validate first), and the server-answer stage
// keeps the origin's answer as it came, before any per-client step changes it.
#pragma once

#include <string>

#include "http/stages.h"

class CacheSection;

/// The key of the request's answer in the cache: its URL, with the scheme the server is
/// actually reached by (the "https" command's answers come over TLS, not from the plain port).
std::string cache_key(const ClientConnection& connection);

/// Cache-lookup processor (self: the CacheSection). Answers the "cache" command with its page,
/// and an offline request without a copy (Stop). A fresh copy is left in txn.stored with its
/// header as the response; a stale one is kept in txn.validating and the request made
/// conditional (CONN_VALIDATING).
Verdict cache_lookup_run(void* self, ClientConnection* connection, Filebuf* buffer);
/// Server-unreachable processor: a copy being validated is delivered instead of the error page.
Verdict cache_unreachable_run(void* self, ClientConnection* connection, Filebuf* buffer);
/// Server-answer processor: the origin's answer to a validating request either validates the
/// copy (left in txn.stored) or drops it; an answer a cache shared by every user may keep gets
/// txn.store, which keeps its body as it arrives.
Verdict cache_answer_run(void* self, ClientConnection* connection, Filebuf* buffer);

/// The "cache" command's page: the request's stored object, its file, size, times, ages, MD5
/// sum, flags and stored header, or "Nothing found".
void cache_show(ClientConnection& connection, CacheSection& cache);
