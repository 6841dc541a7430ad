// The one assertion path, for states the proxy cannot go on from: broken invariants, never bad
// input or a user's configuration.
#pragma once

#include <cstdint>
#include <string>

/// Reports the failed assertion (through the installed report, then "System Unstable: Please
/// Restart" on standard output) and aborts. file is __FILE__; the report names it from "src/"
/// on, without its extension. alloc_size >= 0 marks a failed allocation of that many bytes.
[[noreturn]] void assert_fail(const char* file, int line, const char* function,
                              int64_t alloc_size = -1);
/// Takes the assertion path when cond is false, naming this file, line and function.
#define FRELLA_ASSERT(cond)                                     \
    do {                                                        \
        if (!(cond)) assert_fail(__FILE__, __LINE__, __func__); \
    } while (0)

/// What runs before the abort: the composition root installs one that logs the failure and
/// saves what must survive (listeners closed, PID file removed).
using AssertReport = void (*)(const std::string& source, int line, const char* function,
                              int64_t alloc_size);
void assert_set_report(AssertReport report);
/// "src/net/socket" for ".../src/net/socket.cpp": the source name the messages use.
std::string assert_source(const char* file);
