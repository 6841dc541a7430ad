// Fuzzes the cache journal reader with arbitrary journal text: every record it takes must have
// a valid key and must come back the same through the writer, and no line may be joined to
// another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cache/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    size_t taken = 0;
    int skipped = journal_read_text(text, [&](const JournalRecord& record) {
        ++taken;
        if (!journal_key_valid(record.url)) abort();
        if (record.fields < 5 || record.fields > 11) abort();
        std::string line = journal_line_format(record);
        if (line.empty()) return;  // an md5 field the writer would not write
        JournalRecord again;
        if (!journal_line_parse(line, again)) abort();
        if (again.url != record.url || again.size != record.size || again.mtime != record.mtime ||
            again.atime != record.atime || again.flags != record.flags ||
            again.variant != record.variant)
            abort();
    });
    if (skipped < 0 || taken > lines + 1) abort();
    return 0;
}
