// The client id of the connection the calling thread serves: every log line carries it.
#pragma once

#include <cstdint>

namespace clientid_detail {
inline thread_local uint32_t current = 0;
}  // namespace clientid_detail

/// Client id of the connection the calling thread serves; 0 when none. Never takes a lock.
inline uint32_t thread_get_clientid() {
    return clientid_detail::current;
}
/// Sets the calling thread's client id (the thread table also records it in its slot).
inline void thread_store_clientid(uint32_t id) {
    clientid_detail::current = id;
}
