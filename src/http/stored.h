// Stored answers as the request path sees them: a copy the cache hands the engine to deliver, and
// the cache's side of an answer being kept. The cache implements both; the engine knows only these.
#pragma once

#include <cstdint>
#include <string_view>

struct ClientConnection;

/// A stored copy of an answer, delivered like a server's: its header is the transaction's
/// response, and its body is read through it in place of the server connection.
class StoredAnswer {
public:
    virtual ~StoredAnswer() = default;
    /// The next bytes of the body (at most want) into area: the bytes read, 0 at its end, -1 when
    /// the copy was cut short (its writer gave up). A copy still being written is followed.
    virtual int64_t next(char* area, int64_t want) = 0;
};

/// The cache's side of an answer it may keep, left by the server-answer stage: it holds the
/// answer's header as the server sent it, and keeps the body as it arrives, before any
/// per-client step changes it. Dropped without commit, what was kept is thrown away.
class AnswerStore {
public:
    virtual ~AnswerStore() = default;
    /// The body begins: opens the object (`held` when the body is held whole before it is sent).
    /// True when the body is being kept.
    virtual bool open(ClientConnection& connection, bool held) = 0;
    /// Keeps the next piece; false when the object was dropped (nothing more is kept).
    virtual bool add(std::string_view piece) = 0;
    /// A held body grew: the cache may let a client that has waited long enough go.
    virtual void held_progress(ClientConnection& connection) = 0;
    /// The body arrived whole: the object is complete.
    virtual void commit() = 0;
};
