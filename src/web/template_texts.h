// Texts of the proxy's own pages.
#pragma once

namespace template_texts {
inline constexpr const char* kPage =
    "<html><head><title>%d %s</title></head>\n"
    "<body><h1>%d %s</h1>\n<p>%s</p>\n<p>template: %s</p>\n"
    "<hr><address>filtrella %s</address></body></html>\n";
inline constexpr const char* kSent = "[IP:%s] template: %s status: %d";
}  // namespace template_texts
