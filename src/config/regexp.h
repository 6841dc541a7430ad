// Regular expressions: the one wrapper over PCRE2 (compiled with JIT when available) that every
// configured pattern goes through.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

/// A compiled simple expression; immutable and shared by the entries that hold it, so any number
/// of threads may search with it at once.
class Regex {
public:
    Regex(pcre2_real_code_8* code, std::string pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    /// Whether the expression is found anywhere in subject (the whole view, NUL bytes included).
    bool search(std::string_view subject) const;
    const std::string& pattern() const { return pattern_; }

private:
    pcre2_real_code_8* code_;
    std::string pattern_;
    bool jit_ = false;
};

using RegexPtr = std::shared_ptr<const Regex>;

/// Compiles pattern (flags: 1 case-insensitive, 2 multi-line). A pattern that does not compile
/// is logged as "failed to compile regular expression: %s" and gives none.
RegexPtr reg_compile(std::string_view pattern, int flags);
/// 0 when expression is found in subject, 1 otherwise.
int reg_exec(const Regex& expression, std::string_view subject);
