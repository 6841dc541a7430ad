// Clock helpers: the local time's offset from GMT and differences between timevals.
#include "runtime/clock.h"

int64_t timeval_diff_ms(const timeval& a, const timeval& b) {
    int64_t us = (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
                 (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
    return us / 1000;
}
