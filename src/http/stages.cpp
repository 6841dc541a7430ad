// Processing stages and hooks: the registries through which policy modules join the request path.
#include "http/stages.h"

#include <algorithm>

namespace {

template <typename Fn, std::size_t N>
bool registered_anywhere(const std::array<std::vector<Fn>, N>& lists, Fn fn) {
    return std::any_of(lists.begin(), lists.end(), [fn](const std::vector<Fn>& list) {
        return std::find(list.begin(), list.end(), fn) != list.end();
    });
}

template <typename Fn, std::size_t N>
int remove_first(std::array<std::vector<Fn>, N>& lists, Fn fn) {
    for (auto& list : lists) {
        auto it = std::find(list.begin(), list.end(), fn);
        if (it != list.end()) {
            list.erase(it);
            return 1;
        }
    }
    return 0;
}

}  // namespace

namespace {

bool same_entry(const Processor& a, const Processor& b) {
    return a.run == b.run && a.self == b.self;
}

}  // namespace

bool Processors::add(const Processor& processor, Stage stage) {
    auto index = static_cast<std::size_t>(stage);
    if (processor.run == nullptr || index >= STAGE_COUNT) return false;
    for (const auto& list : stages_)
        for (const Processor& entry : list)
            if (same_entry(entry, processor)) return false;
    stages_[index].push_back(processor);
    return true;
}

bool Processors::remove(const Processor& processor) {
    for (auto& list : stages_) {
        auto it = std::find_if(list.begin(), list.end(), [&processor](const Processor& entry) {
            return same_entry(entry, processor);
        });
        if (it != list.end()) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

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

std::size_t Processors::count(Stage stage) const {
    auto index = static_cast<std::size_t>(stage);
    return index < STAGE_COUNT ? stages_[index].size() : 0;
}

int Hooks::add(HookFn callback, HookPoint point) {
    auto index = static_cast<std::size_t>(point);
    if (callback == nullptr || index >= HOOK_COUNT) return 0;
    if (registered_anywhere(points_, callback)) return 0;
    points_[index].push_back(callback);
    return 1;
}

int Hooks::remove(HookFn callback) {
    return remove_first(points_, callback);
}

Verdict Hooks::execute(HookPoint point, void* first, void* second) const {
    auto index = static_cast<std::size_t>(point);
    if (index >= HOOK_COUNT) return Verdict::Continue;
    Verdict result = Verdict::Continue;
    for (HookFn callback : points_[index]) {
        result = callback(first, second);
        if (result == Verdict::Stop) break;
    }
    return result;
}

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

int Protocols::execute(std::string_view scheme, ClientConnection* connection) const {
    for (const Entry& entry : entries_)
        if (entry.scheme == scheme) return entry.handler(connection);
    return -1;
}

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
