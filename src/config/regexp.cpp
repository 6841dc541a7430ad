// Regular expressions: the one wrapper over PCRE2 (compiled with JIT when available) that every
// configured pattern goes through: searches, matches with captures, and substitution.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "config/regexp.h"

#include <pcre2.h>

#include <memory>

#include "config/regexp_texts.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "runtime/options.h"

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

/// The thread's match data: room for the whole match and groups 1 to 15. Reused by every match
/// on the thread, so a search allocates nothing.
pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create(REGEX_MAX_STRINGS, nullptr));
    return data.get();
}

RegexPtr compile(std::string_view pattern, uint32_t options) {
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

/// The byte a backslash escape stands for.
char escape_byte(char c) {
    switch (c) {
        case 'a':
            return '\a';
        case 'e':
            return '\x1b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return c;
    }
}

/// Longest distance from an opening "@" to its closing one, as in page templates.
constexpr size_t kVariableSpan = 63;

/// Expands "@NAME@" or "@@" at text[i] into out; returns the characters consumed (1 when the
/// "@" opens nothing and is copied).
size_t expand_variable(std::string_view text, size_t i, const VariableLookup& variables,
                       std::string& out) {
    if (i + 1 < text.size() && text[i + 1] == '@') {
        out += '@';
        return 2;
    }
    size_t close = text.substr(i + 1, kVariableSpan).find('@');
    if (close == std::string_view::npos) {
        out += '@';
        return 1;
    }
    if (variables) {
        std::optional<std::string> value = variables(std::string(text.substr(i + 1, close)));
        if (value) out += *value;
    }
    return close + 2;
}

}  // namespace

Regex::Regex(pcre2_code* code, std::string pattern) : code_(code), pattern_(std::move(pattern)) {
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() {
    pcre2_code_free(code_);
}

int Regex::run(std::string_view subject, uint64_t offset) const {
    pcre2_match_data* data = thread_match_data();
    if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
    auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
    int rc = jit_ ? pcre2_jit_match(code_, text, subject.size(), offset, 0, data, nullptr)
                  : pcre2_match(code_, text, subject.size(), offset, 0, data, nullptr);
    // A match that ran out of its limits is no match; it is worth a line when debugging.
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && (options().loglevel & LOG_DEBUG))
        putlog(LOG_DEBUG, regexp_texts::kMatchFailed, pattern_.c_str(), rc);
    return rc;
}

bool Regex::search(std::string_view subject) const {
    return run(subject, 0) >= 0;
}

std::optional<RegexMatch> Regex::match(std::string_view subject, uint64_t offset) const {
    if (offset > subject.size()) return std::nullopt;
    int rc = run(subject, offset);
    if (rc < 0) return std::nullopt;
    pcre2_match_data* data = thread_match_data();
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    // 0 means every pair was used: the match data holds REGEX_MAX_STRINGS strings.
    const uint32_t pairs = rc == 0 ? pcre2_get_ovector_count(data) : static_cast<uint32_t>(rc);
    RegexMatch result;
    result.start = vector[0];
    result.end = vector[1];
    result.strings.reserve(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        PCRE2_SIZE from = vector[2 * i], to = vector[2 * i + 1];
        if (from == PCRE2_UNSET || to < from)
            result.strings.emplace_back();
        else
            result.strings.emplace_back(subject.substr(from, to - from));
    }
    return result;
}

RegexPtr reg_compile(std::string_view pattern, int flags) {
    uint32_t options = 0;
    if (flags & 1) options |= PCRE2_CASELESS;
    if (flags & 2) options |= PCRE2_MULTILINE;
    return compile(pattern, options);
}

RegexPtr reg_sub_compile(std::string_view pattern, int options) {
    uint32_t native = 0;
    if (options & REGEX_CASELESS) native |= PCRE2_CASELESS;
    if (options & REGEX_MULTILINE) native |= PCRE2_MULTILINE;
    if (options & REGEX_DOTALL) native |= PCRE2_DOTALL;
    if (options & REGEX_EXTENDED) native |= PCRE2_EXTENDED;
    return compile(pattern, native);
}

std::optional<RegexMatch> reg_sub_exec(const Regex& expression, std::string_view subject) {
    return expression.match(subject, 0);
}

std::string reg_sub_parse(const RegexMatch& match, std::string_view text,
                          const VariableLookup& variables) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '@') {
            i += expand_variable(text, i, variables, out);
        } else if (c == '$') {
            if (i + 1 >= text.size() || text[i + 1] == '$') {
                out += '$';
                i += 2;
                continue;
            }
            // "$0" to "$9", and the characters after "9" in code order for groups 10 to 15.
            int index = static_cast<signed char>(text[i + 1]) - '0';
            if (index >= 0 && static_cast<size_t>(index) < match.strings.size())
                out += match.strings[static_cast<size_t>(index)];
            i += 2;
        } else if (c == '\\') {
            // A backslash at the very end ends the output.
            if (i + 1 >= text.size()) break;
            out += escape_byte(text[i + 1]);
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

int64_t reg_replace(Filebuf& buffer, const Regex& expression, std::string_view text,
                    const VariableLookup& variables, uint64_t limit) {
    const std::string_view subject = buffer.view();
    std::string out;
    int64_t count = 0;
    uint64_t offset = 0;  // where the next search starts
    uint64_t copied = 0;  // subject bytes before this are in out
    // Past the limit the rest is kept as it is: a replacement that names a long variable
    // would otherwise multiply the body by every short match.
    while (offset <= subject.size() && out.size() <= limit) {
        std::optional<RegexMatch> found = expression.match(subject, offset);
        if (!found) break;
        if (count == 0) out.reserve(subject.size());
        out.append(subject.substr(copied, found->start - copied));
        out += reg_sub_parse(*found, text, variables);
        ++count;
        copied = found->end;
        offset = found->end;
        if (found->end == found->start) {
            // An empty match: the byte after it is kept and the scan moves past it, or the
            // same empty match would be found for ever.
            if (offset < subject.size()) out += subject[offset];
            ++offset;
            copied = offset;
        }
    }
    if (count == 0) return 0;
    if (copied < subject.size()) out.append(subject.substr(copied));
    Filebuf replaced;
    replaced.add(out);
    buffer.swap(replaced);
    return count;
}
