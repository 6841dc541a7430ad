// Regular expressions: the one wrapper over PCRE2 (compiled with JIT when available) that every
// configured pattern goes through: searches, matches with captures, and substitution.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
class Filebuf;

/// The value of a template variable by name (none: unset).
using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// Strings a match record holds: the whole match and groups 1 to 15.
inline constexpr int REGEX_MAX_STRINGS = 16;

/// `reg_sub_compile` options.
enum : int {
    REGEX_CASELESS = 1,
    REGEX_MULTILINE = 2,
    REGEX_DOTALL = 4,
    REGEX_EXTENDED = 8,
    /// What every configured substitution pattern is compiled with.
    REGEX_SUB_DEFAULT = REGEX_CASELESS | REGEX_MULTILINE | REGEX_DOTALL | REGEX_EXTENDED,
};

/// One match: where the whole match lies in the subject, and the captured strings (string 0
/// is the whole match; a group that took no part is empty).
struct RegexMatch {
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<std::string> strings;
};

/// A compiled expression; immutable and shared by the entries that hold it, so any number of
/// threads may match with it at once. Subjects are length-delimited: NUL bytes are ordinary
/// characters and nothing is read past the view.
class Regex {
public:
    Regex(pcre2_real_code_8* code, std::string pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    /// Whether the expression is found anywhere in subject.
    bool search(std::string_view subject) const;
    /// The first match in subject that starts at or after offset. The subject is seen whole,
    /// so "^" and look-behind still see its true start.
    std::optional<RegexMatch> match(std::string_view subject, uint64_t offset = 0) const;
    const std::string& pattern() const { return pattern_; }

private:
    /// The pcre2 result code of one match attempt into the thread's match data.
    int run(std::string_view subject, uint64_t offset) const;

    pcre2_real_code_8* code_;
    std::string pattern_;
    bool jit_ = false;
};

using RegexPtr = std::shared_ptr<const Regex>;

/// Compiles pattern (flags: 1 case-insensitive, 2 multi-line). A pattern that does not compile
/// is logged as "failed to compile regular expression: %s" and gives none.
RegexPtr reg_compile(std::string_view pattern, int flags);

/// Compiles a substitution pattern with REGEX_* options; logged and none when it does not
/// compile.
RegexPtr reg_sub_compile(std::string_view pattern, int options);
/// The first match in subject, or none.
std::optional<RegexMatch> reg_sub_exec(const Regex& expression, std::string_view subject);
/// The expansion of text for a match: "$n" inserts captured string n ("$$" a dollar), a
/// backslash escape gives its byte (\n, \r, \t, \a, \e, \f, \\, or the character itself), and
/// "@NAME@" inserts the variable's value ("@@" an "@"). Variable values are inserted as they
/// are: no escape or reference in a value is ever expanded.
std::string reg_sub_parse(const RegexMatch& match, std::string_view text,
                          const VariableLookup& variables);
/// Replaces every match in buffer by the expansion of text; returns the number of matches.
/// After an empty match the scan moves one byte on, so every position is tried once. Once the
/// output has grown past limit bytes no further match is replaced: the rest stays as it is.
int64_t reg_replace(Filebuf& buffer, const Regex& expression, std::string_view text,
                    const VariableLookup& variables, uint64_t limit = UINT64_MAX);
