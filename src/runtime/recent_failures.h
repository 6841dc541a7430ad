// Names whose look-up failed a moment ago, remembered so that a name no service answers for
// costs one query a while, not one per request.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class RecentFailures {
public:
    static constexpr int64_t kSeconds = 60;
    /// Bounded: a client can make the proxy ask for any number of names.
    static constexpr size_t kMax = 8192;

    /// Whether name failed less than kSeconds before now (seconds of a steady clock).
    bool recent(const std::string& name, int64_t now) {
        std::lock_guard guard(lock_);
        auto it = failed_.find(name);
        if (it == failed_.end()) return false;
        if (now - it->second < kSeconds) return true;
        failed_.erase(it);
        return false;
    }

    void add(const std::string& name, int64_t now) {
        std::lock_guard guard(lock_);
        if (failed_.size() >= kMax) {
            std::erase_if(failed_, [now](const auto& f) { return now - f.second >= kSeconds; });
            if (failed_.size() >= kMax) failed_.clear();
        }
        failed_[name] = now;
    }

private:
    std::mutex lock_;
    std::unordered_map<std::string, int64_t> failed_;
};
