// Reference count embedded in records shared between threads (per-entry statistics).
#include "runtime/atom.h"

#include "runtime/assert.h"

Atom::~Atom() {
    // A record destroyed while still referenced means a reference was lost.
    if (count_.load(std::memory_order_acquire) != 0) assert_fail(__FILE__, __LINE__, __func__);
}
