// Processing stages and hooks: the registries through which policy modules join the request path.
#include "http/stages.h"

#include <algorithm>

namespace {

/// Two entries are the same when they run the same callback for the same object.
template <typename Entry>
bool same_entry(const Entry& a, const Entry& b) {
    // The name is ignored, so two entries with different names but the same callback and object
    // count as one.
    return a.run == b.run && a.self == b.self;
}

// Searches every list, so a given callback and object pair can sit under at most one stage or
// point.
template <typename Entry, std::size_t N>
bool registered_anywhere(const std::array<std::vector<Entry>, N>& lists, const Entry& entry) {
    return std::any_of(lists.begin(), lists.end(), [&entry](const std::vector<Entry>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&entry](const Entry& other) { return same_entry(other, entry); });
    });
}

// Removes only the first match in list order; since add refuses duplicates, at most one exists
// anyway.
template <typename Entry, std::size_t N>
bool remove_first(std::array<std::vector<Entry>, N>& lists, const Entry& entry) {
    for (auto& list : lists) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&entry](const Entry& other) { return same_entry(other, entry); });
        if (it != list.end()) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

// An out-of-range stage or a null callback is refused before the duplicate check runs.
bool Processors::add(const Processor& processor, Stage stage) {
    auto index = static_cast<std::size_t>(stage);
    if (processor.run == nullptr || index >= STAGE_COUNT) return false;
    if (registered_anywhere(stages_, processor)) return false;
    stages_[index].push_back(processor);
    return true;
}

bool Processors::remove(const Processor& processor) {
    return remove_first(stages_, processor);
}

// Only stages where stage_stops_at_one holds end early at Stop; in the others every callback runs
// and the last result wins. For example, at Classify with results 1 then 0, the value returned is
// Continue.
Verdict Processors::execute(Stage stage, ClientConnection* connection, Filebuf* buffer) const {
    auto index = static_cast<std::size_t>(stage);
    if (index >= STAGE_COUNT) return Verdict::Continue;
    const bool stops = stage_stops_at_one(stage);
    Verdict result = Verdict::Continue;
    for (const Processor& processor : stages_[index]) {
        result = processor.run(processor.self, connection, buffer);
        if (stops && result == Verdict::Stop) break;
    }
    return result;
}

// An out-of-range stage counts zero rather than failing.
std::size_t Processors::count(Stage stage) const {
    auto index = static_cast<std::size_t>(stage);
    return index < STAGE_COUNT ? stages_[index].size() : 0;
}

bool Hooks::add(const Hook& hook, HookPoint point) {
    auto index = static_cast<std::size_t>(point);
    if (hook.run == nullptr || index >= HOOK_COUNT) return false;
    if (registered_anywhere(points_, hook)) return false;
    points_[index].push_back(hook);
    return true;
}

bool Hooks::remove(const Hook& hook) {
    return remove_first(points_, hook);
}

// Every point stops at the first Stop; Failed, like Continue, lets the later hooks run.
Verdict Hooks::execute(HookPoint point, void* first, void* second) const {
    auto index = static_cast<std::size_t>(point);
    if (index >= HOOK_COUNT) return Verdict::Continue;
    Verdict result = Verdict::Continue;
    for (const Hook& hook : points_[index]) {
        result = hook.run(hook.self, first, second);
        if (result == Verdict::Stop) break;
    }
    return result;
}

// Duplicates are judged by handler alone, so two handlers may share a scheme; execute then uses
// the one added first.
int Protocols::add(ProtocolFn handler, std::string_view scheme) {
    if (handler == nullptr) return 0;
    for (const Entry& entry : entries_)
        if (entry.handler == handler) return 0;
    entries_.push_back(Entry{std::string(scheme), handler});
    return 1;
}

int Protocols::remove(ProtocolFn handler) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [handler](const Entry& entry) { return entry.handler == handler; });
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
}

// The scheme is compared byte for byte, so "HTTP" does not match "http".
int Protocols::execute(std::string_view scheme, ClientConnection* connection) const {
    for (const Entry& entry : entries_)
        if (entry.scheme == scheme) return entry.handler(connection);
    return -1;
}

// A function-local static is built on first call, and since C++11 that first construction is
// thread-safe.
Processors& processors() {
    static Processors instance;
    return instance;
}

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

Protocols& protocols() {
    static Protocols instance;
    return instance;
}
