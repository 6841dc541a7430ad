// Names and descriptions of error numbers, as the logs print them.
#include "runtime/errors.h"

#include <array>

#include "runtime/errors_texts.h"

namespace {

constexpr int kMaxErrno = 129;

/// The text of every error number, indexed by number; none where the table has no entry.
const std::array<const char*, kMaxErrno + 1>& errno_index() {
    static const auto index = [] {
        std::array<const char*, kMaxErrno + 1> a{};
        for (const auto& entry : errors_texts::kErrnoTexts) a[entry.code] = entry.text;
        return a;
    }();
    return index;
}

}  // namespace

const char* wsa_strerror(int code) {
    if (code == 0) return "";
    if (code < 0 || code > kMaxErrno) return errors_texts::kErrnoUnknown;
    const char* text = errno_index()[code];
    return text ? text : errors_texts::kErrnoUnknown;
}
