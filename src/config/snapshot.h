// Settings snapshots: a section's settings as an immutable value published whole, and the
// process-wide configuration set that holds every section's current one, so that a request can
// take one consistent configuration at its start and keep it to its end without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

/// Holds the current snapshot of one value. A reader gets a shared pointer and keeps that
/// snapshot for as long as it holds it, whatever is published meanwhile. A small mutex guards
/// the pointer rather than std::atomic<std::shared_ptr>: libstdc++ 12's atomic load releases its
/// internal lock with a relaxed store (a data race ThreadSanitizer reports) and measured no
/// faster. Requests do not come here; they read the configuration set they pinned.
template <class T>
class Snapshot {
public:
    Snapshot() = default;
    explicit Snapshot(std::shared_ptr<const T> initial) : current_(std::move(initial)) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    /// The current snapshot; none before the first publish.
    std::shared_ptr<const T> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }
    /// Replaces the current snapshot; readers holding the old one keep it.
    void publish(std::shared_ptr<const T> next) {
        std::shared_ptr<const T> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::exchange(current_, std::move(next));
        }
        // The old value, when this was its last holder, is destroyed outside the lock.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> current_;
};

/// One immutable configuration: every registered section's settings snapshot, by slot.
class ConfigSet {
public:
    /// The settings in slot; null when the slot is out of range or was never published.
    const void* slot(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return nullptr;
        return slots_[static_cast<size_t>(index)].get();
    }
    /// Counts publishes; a later set has a larger generation.
    uint64_t generation() const { return generation_; }
    size_t size() const { return slots_.size(); }

private:
    friend class ConfigRegistry;
    std::vector<std::shared_ptr<const void>> slots_;
    uint64_t generation_ = 0;
};

using ConfigSetPtr = std::shared_ptr<const ConfigSet>;

/// Reserves the next slot of the configuration set (at a section's registration).
int config_slot_reserve();
/// Publishes settings into slot: a new set is built beside the current one and replaces it.
void config_publish(int slot, std::shared_ptr<const void> settings);
/// The current configuration set (never null). While nothing is published it costs one atomic
/// load: each thread keeps the set it last took and looks again only when the generation moved.
ConfigSetPtr config_current();
/// The current set's generation.
uint64_t config_generation();

/// Gathers the publishes made while it lives into one new set, published when the last open
/// batch ends: a reload that loads every section is seen by requests whole or not at all.
class ConfigPublishBatch {
public:
    ConfigPublishBatch();
    ~ConfigPublishBatch();
    ConfigPublishBatch(const ConfigPublishBatch&) = delete;
    ConfigPublishBatch& operator=(const ConfigPublishBatch&) = delete;
};

/// A section's settings as a reader sees them: either inside a configuration set the caller
/// holds (a request's pinned set), or a snapshot this view keeps alive itself.
template <class T>
class SettingsView {
public:
    /// A view into a set the caller keeps alive for the view's whole life.
    explicit SettingsView(const T* pinned) : ptr_(pinned) {}
    /// A view that owns its snapshot.
    explicit SettingsView(std::shared_ptr<const T> owned)
        : owned_(std::move(owned)), ptr_(owned_.get()) {}

    const T& operator*() const { return *ptr_; }
    const T* operator->() const { return ptr_; }
    const T* get() const { return ptr_; }

private:
    std::shared_ptr<const T> owned_;
    const T* ptr_ = nullptr;
};
