// The cache on the request path: lookup before the server is reached, validation of a stale
// copy, serving hits, and writing a cacheable answer into the cache as it streams to the client.
#pragma once

#include <cstdint>
#include <string>

#include "http/body.h"

class Filebuf;
struct ClientConnection;
struct StatTargets;

/// The key of the request's answer in the cache: its URL, with the scheme the server is
/// actually reached by (the "https" command's answers come over TLS, not from the plain port).
std::string cache_key(const ClientConnection& connection);
/// Looks the request up: true when a fresh copy was served (the request is done). A stale copy
/// is kept in the transaction and the request made conditional (CONN_VALIDATING).
bool cache_lookup(ClientConnection& connection);
/// The server could not be reached: serves a copy being validated instead; false when there
/// is none (the caller answers with the error page).
bool cache_connect_failed(ClientConnection& connection);
/// The server's answer to a validating request: true when the copy was valid and has been
/// served; false when the server's answer goes on to the client (the copy is dropped).
bool cache_validation_answer(ClientConnection& connection);
/// Opens a cache object for the answer when request and answer may be kept by a cache shared
/// by every user, before its header goes to the client (which then carries X-Cache).
void cache_store_begin(ClientConnection& connection);
/// The same for an answer whose body is held whole before it is sent: when it may not be kept,
/// it is held all the same for a minute (CACHE_DISCARD), so that a client let go while it
/// arrives, and those that come meanwhile, find it.
void cache_buffer_begin(ClientConnection& connection);
/// Streams the answer's body to the client and into a new cache object when request and answer
/// may be kept; false when they may not (nothing was read: the caller relays the body).
bool cache_store_relay(ClientConnection& connection);
/// Reads a buffered answer's body like body_fill, keeping it (as the server sent it) in the
/// object opened for it as it arrives, committed when it is whole. A client that waits longer
/// than the buffer wait gets the "downloading" page and goes (CONN_CLIENT_DONE); the body goes
/// on into the cache, whose readers get the same page until it is complete.
FillResult cache_buffer_fill(ClientConnection& connection, BodySource& source, Filebuf& body,
                             uint64_t limit);
/// Counts the request's cache result in the statistics.
void cache_statistics(const ClientConnection& connection, const StatTargets& targets);
