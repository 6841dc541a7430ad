// Processing stages and hooks: the registries through which policy modules join the request path.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct ClientConnection;
class Filebuf;

/// The eight processing stages, with the numbers that configuration and logs use.
enum class Stage : int {
    RequestCheck = 0,    ///< after URL commands, before the cache lookup; no buffer
    RequestModify = 1,   ///< after authentication, while no response is prepared; request body
    ResponseCheck = 2,   ///< on a buffered response body; none for one too large to buffer
    ResponseModify = 3,  ///< right after ResponseCheck; response body
    BufferCheck = 4,     ///< before a response body is transferred; no buffer
    RequestHeader = 5,   ///< on the request header text, before it is parsed again
    ResponseHeader = 6,  ///< on each response header text that begins with "HTTP/"
    Authentication = 7,  ///< first step of request processing; request body
    // The points where the policy modules and the cache meet the request; no buffer.
    Classify = 8,            ///< the request has just been read: the site's categories
    RequestFilter = 9,       ///< the request's fields, before its form is checked (header filter)
    RouteCheck = 10,         ///< the URL in its final form: redirection, the URL filter's page
    CacheLookup = 11,        ///< before the server is reached: a stored copy, or a page of its own
    ServerUnreachable = 12,  ///< the server could not be reached: a stored copy instead
    ServerAnswer = 13,       ///< the server's final answer as it came, before any per-client step
    ResponseFilter = 14,     ///< the answer's fields, a stored copy's too (Location, header filter)
    ResponseType = 15,       ///< before the body is read, a stored copy's too: the MIME filter
    RequestOut = 16,         ///< the request's fields just before they go to the server
};
inline constexpr std::size_t STAGE_COUNT = 17;

/// The fixed moments at which hooks run.
enum class HookPoint : int {
    Configure = 0,          ///< after the configuration is loaded at start-up; arguments none, none
    PreResponseModify = 1,  ///< buffered, decoded response body before stages 2 and 3
    PreSend = 2,            ///< after stages 2 and 3 accepted the body, before it is sent
};
inline constexpr std::size_t HOOK_COUNT = 3;

/// What a processor or hook says about the request.
enum class Verdict : int {
    Failed = -1,   ///< the callback itself failed; the runner treats it as "not Stop"
    Continue = 0,  ///< nothing to do for this request, or done without a verdict
    Stop = 1,      ///< the stage's verdict (see below)
};

// The callback contract, for every stage and hook (Stop is written 1, Continue 0, Failed -1):
//
//  Processors (connection, buffer) -> Verdict
//  - 0: nothing to do for this request, or done without a verdict. Every stage.
//  - 1 at RequestCheck / ResponseCheck: refused; the callback has already answered the client
//    through a template and filled the access-log record. Later callbacks of the stage do not run.
//  - ResponseCheck with no buffer (nullptr): the body outgrew the download buffer and is about
//    to stream to the client unseen; 1 refuses it as above, 0 lets it stream.
//  - 1 at RequestModify: stop running further request modifiers.
//  - RequestModify with no buffer (nullptr): asked before the request body is read; 1 when the
//    callback would change the body, which is then held whole (up to the upload buffer).
//  - 1 at Authentication: a response (refusal or challenge) is prepared in connection.txn.response
//    with its body in connection.txn.body; the engine sends it. Later callbacks do not run.
//  - 1 at BufferCheck: the callback must see the whole response body, so it is buffered.
//  - 1 at RouteCheck, CacheLookup, ResponseFilter, ResponseType: the callback has answered the
//    client (a redirection, a page, a refusal); nothing more is done for the request. Later
//    callbacks of the stage do not run.
//  - CacheLookup, ServerUnreachable, ServerAnswer: a callback that has a stored copy for the
//    client leaves it in connection.txn.stored with its header in connection.txn.response, and
//    the engine delivers it like a server's answer (every later per-client step runs on it).
//    ServerAnswer may also leave connection.txn.store, which keeps the body as it arrives.
//  - Classify, RequestFilter, ServerUnreachable, ServerAnswer, RequestOut: results are ignored
//    and every callback runs.
//  - ResponseModify, RequestHeader, ResponseHeader: results are ignored and every callback runs;
//    the callback changes the buffer in place. For the header stages the buffer holds the header
//    text followed by its terminating zero byte, and an empty result makes a request invalid.
//  - -1: failure of the callback itself; treated as "not 1" by the runner.
//
//  Hooks (self, first, second) -> Verdict
//  - Configure: result ignored.
//  - PreResponseModify: 1 means the response has been dealt with; the engine sends nothing more
//    and drops the body. The run stops at the first 1.
//  - PreSend: not 0 means the hook has sent the response; the engine drops the body.
//
//  Protocols (connection) -> int: the handler's own result; -1 from Execute when no scheme matches.
//
// The registries are filled during start-up by the composition root, on the main thread, and only
// read afterwards, without a lock.

/// A processor's callback; `self` is what the root registered it with (its module's section).
using ProcessorRun = Verdict (*)(void* self, ClientConnection* connection, Filebuf* buffer);

/// One entry of the stage table: a module's callback and the object it acts for.
struct Processor {
    std::string_view name;  ///< the module, for the diagnostic pages and the log
    ProcessorRun run = nullptr;
    void* self = nullptr;
};
/// A hook's callback; `self` is what the root registered it with, as for a processor.
using HookRun = Verdict (*)(void* self, void* first, void* second);

/// One entry of a hook point: a module's callback and the object it acts for.
struct Hook {
    std::string_view name;  ///< the module
    HookRun run = nullptr;
    void* self = nullptr;
};
using ProtocolFn = int (*)(ClientConnection* connection);

/// True for the stages whose run stops at the first callback that returns 1.
constexpr bool stage_stops_at_one(Stage stage) {
    switch (stage) {
        case Stage::ResponseModify:
        case Stage::RequestHeader:
        case Stage::ResponseHeader:
        case Stage::Classify:
        case Stage::RequestFilter:
        case Stage::ServerUnreachable:
        case Stage::ServerAnswer:
        case Stage::RequestOut:
            return false;
        default:
            return true;
    }
}

/// The processing-stage callbacks, one list per stage, each in registration order.
class Processors {
public:
    /// True when added; false when the same callback with the same object is already
    /// registered under any stage, or the callback is missing.
    bool add(const Processor& processor, Stage stage);
    /// True when the entry (the same callback and object) was removed.
    bool remove(const Processor& processor);
    /// Runs the stage's callbacks; the verdict of the last one run, or Continue when none ran.
    Verdict execute(Stage stage, ClientConnection* connection, Filebuf* buffer) const;
    /// Number of callbacks registered for the stage.
    std::size_t count(Stage stage) const;

private:
    std::array<std::vector<Processor>, STAGE_COUNT> stages_;
};

/// The hook callbacks, one list per hook point.
class Hooks {
public:
    /// True when added; false when the same callback with the same object is already registered
    /// under any point, or the callback is missing.
    bool add(const Hook& hook, HookPoint point);
    /// True when the entry (the same callback and object) was removed.
    bool remove(const Hook& hook);
    /// Runs the point's hooks, stopping after the first that says Stop; the last verdict, or
    /// Continue when none ran.
    Verdict execute(HookPoint point, void* first, void* second) const;

private:
    std::array<std::vector<Hook>, HOOK_COUNT> points_;
};

/// Protocol handlers by URL scheme.
class Protocols {
public:
    int add(ProtocolFn handler, std::string_view scheme);
    int remove(ProtocolFn handler);
    /// The result of the first handler whose scheme equals `scheme` exactly; -1 when none does.
    int execute(std::string_view scheme, ClientConnection* connection) const;

private:
    struct Entry {
        std::string scheme;
        ProtocolFn handler;
    };
    std::vector<Entry> entries_;
};

/// The process-wide registries.
Processors& processors();
Hooks& hooks();
Protocols& protocols();
