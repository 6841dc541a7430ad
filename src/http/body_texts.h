// Texts of message bodies: chunked transfers.
#pragma once

namespace body_texts {
inline constexpr const char* kChunkedStart = "%s:%d starting chunked data transfer";
inline constexpr const char* kChunkedDone = "%s:%d done chunked data transfer";
inline constexpr const char* kBadChunk = "[IP:%s] invalid chunk size from %s";
inline constexpr const char* kLate = "[IP:%s] %s did not finish its answer within the time limit";
inline constexpr const char* kRequestLate =
    "[IP:%s] %s did not finish its request body within the time limit";
inline constexpr const char* kBadTrailer = "[IP:%s] invalid trailer from %s";
/// A body read whole into a buffer: who read it, bytes, milliseconds, bytes per millisecond.
inline constexpr const char* kFillRate = "%s: %llu bytes in %lld ms [ %0.4f ] KBps ";
}  // namespace body_texts
