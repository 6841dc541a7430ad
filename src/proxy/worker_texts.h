// Texts of the workers' log messages.
#pragma once

namespace worker_texts {
inline constexpr const char* kOutOfMemory =
    "[IP:%s] out of memory while serving a request: the request failed, connection closed";
}  // namespace worker_texts
