// Texts of the byte buffer's log messages.
#pragma once

namespace filebuf_texts {
// Log texts of the byte buffer, grouped as allocation, zlib status, decoding and encoding; those
// with conversions are format strings whose arguments must match the putlog calls that use them.
inline constexpr const char* kDupEmpty = "duplicated a 0 size Filebuf";
// Takes the operation name, then the requested capacity as unsigned long long.
inline constexpr const char* kAllocFailed = "%s: failed to allocate %llu bytes of memory";

inline constexpr const char* kZlibDictionary = "zlib: dictionary error";
inline constexpr const char* kZlibStream = "zlib: stream error";
inline constexpr const char* kZlibData = "zlib: data error";
inline constexpr const char* kZlibMemory = "zlib: memory error";
inline constexpr const char* kZlibBuffer = "zlib: buffer error";
// The default case of zlib_error: %d receives the unrecognised status.
inline constexpr const char* kZlibUnknown = "zlib: unknown error %d";
// %llu receives the max_output bound given to uncompress.
inline constexpr const char* kInflateTooLarge =
    "zlib: decompressed content exceeds the limit of %llu bytes";

inline constexpr const char* kDecodedGzip = "decompressed gzip encoded file";
inline constexpr const char* kDecodeGzipFailed = "failed to decompress gzip encoded content";
inline constexpr const char* kDecodedDeflate = "decompressed deflate encoded file";
inline constexpr const char* kDecodeDeflateFailed = "failed to decompress deflate encoded content";
// Logged with the warnings bit; %s receives a copy of the Content-Encoding value.
inline constexpr const char* kUnhandledEncoding = "unhandled content encoding: %s";

inline constexpr const char* kGzipFailed = "failed to gzip encoded file";
inline constexpr const char* kGzipDone = "gzip encoded file";
inline constexpr const char* kDeflateFailed = "failed to deflate encoded file";
inline constexpr const char* kDeflateDone = "deflate encoded file";
}  // namespace filebuf_texts
