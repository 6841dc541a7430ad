// Fuzzes the substitution path with outside input: bodies, headers and URLs as subjects, and
// the new URLs the redirector builds from them. The input is "pattern \n replacement \n subject".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/regexp.h"
#include "filters/redirect.h"
#include "net/filebuf.h"
#include "runtime/url.h"

namespace {

std::string_view take_line(std::string_view& text) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view pattern = take_line(text);
    std::string_view replacement = take_line(text);
    std::string_view subject = text;
    const VariableLookup variables = [](const std::string& name) -> std::optional<std::string> {
        return name.size() % 2 ? std::optional<std::string>("@$1\\r\\n") : std::nullopt;
    };
    if (RegexPtr expression = reg_sub_compile(pattern, REGEX_SUB_DEFAULT)) {
        if (auto match = reg_sub_exec(*expression, subject)) {
            if (match->end < match->start || match->end > subject.size()) abort();
            if (match->strings.empty() || match->strings.size() > REGEX_MAX_STRINGS) abort();
            std::string url = reg_sub_parse(*match, replacement, variables);
            (void)redirect_target_parse(redirect_coding_apply(url, REDIRECT_DECODE));
        }
        Filebuf buffer;
        buffer.add(subject);
        int64_t count = reg_replace(buffer, *expression, replacement, variables);
        // Every match is at a distinct position: at most one more than the subject's length.
        if (count < 0 || static_cast<uint64_t>(count) > subject.size() + 1) abort();
        if (count == 0 && buffer.view() != subject) abort();
    }
    (void)host_normalise(subject.substr(0, 300));
    return 0;
}
