// Fuzzes the FTP listing parser with whatever a server might send for LIST.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 100000) return 0;
    auto entries = dir_list_parse(std::string_view(reinterpret_cast<const char*>(data), size), 0);
    for (const DirEntry& e : entries) {
        // Names reach pages and FTP commands: never empty, never with a line break or NUL.
        if (e.name.empty() ||
            e.name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            std::abort();
    }
    dir_list_sort(entries, true, DirSortKey::Size);
    dir_list_sort(entries, false, DirSortKey::Name);
    return 0;
}
