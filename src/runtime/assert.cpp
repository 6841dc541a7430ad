// The one assertion path, for states the proxy cannot go on from.
#include "runtime/assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/assert_texts.h"

namespace {

// Atomic so a report installed on one thread is seen by whichever thread fails an assertion;
// nullptr means no report runs.
std::atomic<AssertReport> installed_report{nullptr};

}  // namespace

// Example: "/home/b/src/net/socket.cpp" keeps "src/net/socket.cpp" from the last "src/", then
// drops ".cpp"; a dot before the last slash, as in "a.d/x", is kept. A null file gives "".
std::string assert_source(const char* file) {
    std::string_view path(file ? file : "");
    size_t src = path.rfind("src/");
    if (src != std::string_view::npos) path.remove_prefix(src);
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        path = path.substr(0, dot);
    return std::string(path);
}

void assert_set_report(AssertReport report) {
    installed_report.store(report);
}

void assert_fail(const char* file, int line, const char* function, int64_t alloc_size) {
    if (AssertReport report = installed_report.load())
        report(assert_source(file), line, function, alloc_size);
    // The report runs first so its logging and saving happen before the abort; stdout is flushed
    // by hand because abort need not flush stdio buffers.
    fputs(assert_texts::kUnstableStdout, stdout);
    fflush(stdout);
    abort();
}
