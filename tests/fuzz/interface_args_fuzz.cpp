// Fuzzes what a browser sends the web interface: form and query text, Cookie values, Origin and
// Referer, and file names for load and save; a name accepted for loading must stay in the
// configuration file's folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/interface.h"
#include "web/interface_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    CGIMap form(input);
    // Every name read back holds its value; a value encoded and parsed again comes back whole.
    const std::string& value = form.get("F1");
    CGIMap again("F1=" + query_encode(value));
    if (again.get("F1") != value) abort();

    cookie_find({std::string(input)}, "login");
    interface_referer_valid(std::string(input), std::string(input), "proxy.lan", 3128);
    // Whatever the path, the login form posts below the interface's own root.
    for (bool origin_form : {false, true}) {
        std::string action = interface_login_action(input, origin_form);
        if (action.empty() || action.starts_with("//") || action.find(':') != std::string::npos)
            abort();
    }
    InterfacePath path = interface_path(input, true);
    if (path.path.empty()) abort();

    constexpr std::string_view kConfig = "/etc/filtrella/filtrella.xml";
    if (auto confined = config_path_confined(input, kConfig)) {
        constexpr std::string_view kFolder = "/etc/filtrella/";
        if (confined->compare(0, kFolder.size(), kFolder) != 0) abort();
        std::string_view name = std::string_view(*confined).substr(kFolder.size());
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
            abort();
    }
    return 0;
}
