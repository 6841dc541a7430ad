// Clock helpers: the local time's offset from GMT and differences between timevals.
#pragma once

#include <sys/time.h>

#include <cstdint>

/// Difference between local time and GMT in seconds, computed once at start-up (before any
/// thread reads it).
inline int64_t gmtoffset = 0;
/// Milliseconds from a to b.
int64_t timeval_diff_ms(const timeval& a, const timeval& b);
