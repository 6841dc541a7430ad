// Regular expressions: the one wrapper over PCRE2 (compiled with JIT when available) that every
// configured pattern goes through.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "config/regexp.h"

#include <pcre2.h>

#include <memory>

#include "config/regexp_texts.h"
#include "logging/log.h"

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

}  // namespace

Regex::Regex(pcre2_code* code, std::string pattern) : code_(code), pattern_(std::move(pattern)) {
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() {
    pcre2_code_free(code_);
}

bool Regex::search(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, MatchDataFree> match(
        pcre2_match_data_create_from_pattern(code_, nullptr));
    if (!match) return false;
    auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = jit_ ? pcre2_jit_match(code_, text, subject.size(), 0, 0, match.get(), nullptr)
                  : pcre2_match(code_, text, subject.size(), 0, 0, match.get(), nullptr);
    return rc >= 0;
}

RegexPtr reg_compile(std::string_view pattern, int flags) {
    uint32_t options = 0;
    if (flags & 1) options |= PCRE2_CASELESS;
    if (flags & 2) options |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    if (code == nullptr) {
        std::string text(pattern);
        putlog(LOG_ERRORS, regexp_texts::kCompileFailed, text.c_str());
        return nullptr;
    }
    return std::make_shared<const Regex>(code, std::string(pattern));
}

int reg_exec(const Regex& expression, std::string_view subject) {
    return expression.search(subject) ? 0 : 1;
}
