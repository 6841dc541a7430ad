// Settings snapshots: the process-wide configuration set, published under a small mutex and
// read through a per-thread copy that is refreshed only when the generation moves.
#include "config/snapshot.h"

#include <mutex>

/// The current set and its publishing; readers look at the generation first.
class ConfigRegistry {
public:
    static ConfigRegistry& instance() {
        // Never destroyed: threads still serving at exit may look at it.
        static ConfigRegistry* registry = new ConfigRegistry;
        return *registry;
    }

    int reserve() {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_++;
    }

    void publish(int slot, std::shared_ptr<const void> settings) {
        if (slot < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_) {
            pending_ = std::make_shared<ConfigSet>();
            pending_->slots_ = current_->slots_;
        }
        auto& slots = pending_->slots_;
        if (slots.size() < static_cast<size_t>(slots_)) slots.resize(slots_);
        if (static_cast<size_t>(slot) >= slots.size()) slots.resize(slot + 1);
        slots[static_cast<size_t>(slot)] = std::move(settings);
        if (batches_ == 0) commit_locked();
    }

    void batch_begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++batches_;
    }

    void batch_end() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--batches_ == 0 && pending_) commit_locked();
    }

    ConfigSetPtr current() {
        thread_local ConfigSetPtr seen;
        thread_local uint64_t seen_generation = ~uint64_t{0};
        if (generation_.load(std::memory_order_acquire) != seen_generation) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = current_;
            seen_generation = current_->generation_;
        }
        return seen;
    }

    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    ConfigRegistry() : current_(std::make_shared<ConfigSet>()) {}

    /// Makes the pending set the current one.
    void commit_locked() {
        pending_->generation_ = current_->generation_ + 1;
        current_ = std::move(pending_);
        pending_.reset();
        generation_.store(current_->generation_, std::memory_order_release);
    }

    std::mutex mutex_;
    ConfigSetPtr current_;                ///< guarded by mutex_
    std::shared_ptr<ConfigSet> pending_;  ///< the set being gathered; guarded by mutex_
    int slots_ = 0;                       ///< guarded by mutex_
    int batches_ = 0;                     ///< open batches; guarded by mutex_
    std::atomic<uint64_t> generation_{0};
};

int config_slot_reserve() {
    return ConfigRegistry::instance().reserve();
}

void config_publish(int slot, std::shared_ptr<const void> settings) {
    ConfigRegistry::instance().publish(slot, std::move(settings));
}

ConfigSetPtr config_current() {
    return ConfigRegistry::instance().current();
}

uint64_t config_generation() {
    return ConfigRegistry::instance().generation();
}

ConfigPublishBatch::ConfigPublishBatch() {
    ConfigRegistry::instance().batch_begin();
}

ConfigPublishBatch::~ConfigPublishBatch() {
    ConfigRegistry::instance().batch_end();
}
