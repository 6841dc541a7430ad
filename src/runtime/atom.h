// Reference count embedded in records shared between threads (per-entry statistics).
#pragma once

#include <atomic>

/// Starts at 1. The holder of the last reference (Delete() returned true) destroys the owner.
class Atom {
public:
    Atom() = default;
    Atom(const Atom&) = delete;
    Atom& operator=(const Atom&) = delete;
    /// A count other than 0 at destruction takes the assertion path.
    ~Atom();

    /// Adds a reference and returns the atom itself.
    Atom& ref() {
        count_.fetch_add(1, std::memory_order_relaxed);
        return *this;
    }
    /// Drops a reference; true when it was the last one.
    bool unref() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    int count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> count_{1};
};
