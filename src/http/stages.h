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
};
inline constexpr std::size_t STAGE_COUNT = 8;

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
//  - 1 at Authentication: a response (refusal or challenge) is prepared in connection.txn.response
//    with its body in connection.txn.body; the engine sends it. Later callbacks do not run.
//  - 1 at BufferCheck: the callback must see the whole response body, so it is buffered.
//  - ResponseModify, RequestHeader, ResponseHeader: results are ignored and every callback runs;
//    the callback changes the buffer in place. For the header stages the buffer holds the header
//    text followed by its terminating zero byte, and an empty result makes a request invalid.
//  - -1: failure of the callback itself; treated as "not 1" by the runner.
//
//  Hooks (first, second) -> Verdict
//  - Configure: result ignored.
//  - PreResponseModify: 1 means the response has been dealt with; the engine sends nothing more
//    and drops the body. The run stops at the first 1.
//  - PreSend: not 0 means the hook has sent the response; the engine drops the body.
//
//  Protocols (connection) -> int: the handler's own result; -1 from Execute when no scheme matches.
//
// The registries are filled during start-up, by the section constructors on the main thread,
// and only read afterwards, without a lock.

using ProcessorFn = Verdict (*)(ClientConnection* connection, Filebuf* buffer);
using HookFn = Verdict (*)(void* first, void* second);
using ProtocolFn = int (*)(ClientConnection* connection);

/// True for the stages whose run stops at the first callback that returns 1.
constexpr bool stage_stops_at_one(Stage stage) {
    return stage != Stage::ResponseModify && stage != Stage::RequestHeader &&
           stage != Stage::ResponseHeader;
}

/// The processing-stage callbacks, one list per stage, each in registration order.
class Processors {
public:
    /// 1 when added; 0 when the callback is already registered under any stage.
    int add(ProcessorFn callback, Stage stage);
    /// 1 when the callback's entry was removed; 0 when it was not registered.
    int remove(ProcessorFn callback);
    /// Runs the stage's callbacks; the verdict of the last one run, or Continue when none ran.
    Verdict execute(Stage stage, ClientConnection* connection, Filebuf* buffer) const;
    /// Number of callbacks registered for the stage.
    std::size_t count(Stage stage) const;

private:
    std::array<std::vector<ProcessorFn>, STAGE_COUNT> stages_;
};

/// The hook callbacks, one list per hook point.
class Hooks {
public:
    int add(HookFn callback, HookPoint point);
    int remove(HookFn callback);
    /// Runs the point's hooks, stopping after the first that says Stop; the last verdict, or
    /// Continue when none ran.
    Verdict execute(HookPoint point, void* first, void* second) const;

private:
    std::array<std::vector<HookFn>, HOOK_COUNT> points_;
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
