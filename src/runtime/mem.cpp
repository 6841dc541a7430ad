// Checked allocation and the one assertion path for states the proxy cannot go on from.
#include "runtime/mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/log.h"
#include "runtime/mem_texts.h"
#include "runtime/timers.h"

void assert_fail(const char* source, int position, const char* function, int64_t alloc_size) {
    putlog(LOG_ADVICE, mem_texts::kUnstable);
    putlog(LOG_ADVICE, mem_texts::kAssertion, source, position, function);
    if (alloc_size >= 0) putlog(LOG_ADVICE, mem_texts::kFailedAlloc, alloc_size);
    fputs(mem_texts::kUnstableStdout, stdout);
    fflush(stdout);
    process_shutdown(1);
}

void* xmalloc(size_t n) {
    // calloc(0) may answer none; one byte keeps "0 bytes is served" true everywhere.
    void* p = calloc(n ? n : 1, 1);
    if (!p) {
        int e = errno;
        putlog(LOG_ERRORS, mem_texts::kMallocFailed, e, strerror(e), "xmalloc");
        assert_fail("src/mem", __LINE__, "xmalloc", static_cast<int64_t>(n));
    }
    return p;
}

void* xrealloc(void* p, size_t n) {
    if (!p) return xmalloc(n);
    void* q = realloc(p, n ? n : 1);
    if (!q) {
        int e = errno;
        putlog(LOG_ERRORS, mem_texts::kReallocFailed, e, strerror(e), "xrealloc", n);
        assert_fail("src/mem", __LINE__, "xrealloc", static_cast<int64_t>(n));
    }
    return q;
}
