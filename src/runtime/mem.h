// Checked allocation and the one assertion path for states the proxy cannot go on from.
#pragma once

#include <cstddef>
#include <cstdint>

/// Logs "System Unstable: Please Restart" and "ASSERTION: <source>:<position> in function
/// <function>" (and "Failed to allocate ..." when alloc_size >= 0), prints the warning to
/// standard output and shuts the process down in order with a non-zero status.
[[noreturn]] void assert_fail(const char* source, int position, const char* function,
                              int64_t alloc_size = -1);

/// Takes the assertion path when cond is false. source is the module path without its
/// extension, as in "src/hash".
#define FRELLA_ASSERT(cond, source, function)                     \
    do {                                                          \
        if (!(cond)) assert_fail((source), __LINE__, (function)); \
    } while (0)

/// Zero-filled allocation; a request of 0 bytes is served. Failure takes the assertion path.
void* xmalloc(size_t n);
/// Reallocation; a block that was none comes back zero-filled. Failure takes the assertion path.
void* xrealloc(void* p, size_t n);
