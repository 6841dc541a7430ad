// The built-in pages: error and block pages, the login form, the proxy auto-configuration
// script, and the images, style sheet and script of the proxy's own pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// One built-in page: its name, body (text or binary data), MIME type and whether template
/// variables are substituted in it.
struct Page {
    std::string name;
    std::string body;
    std::string mime;
    bool parse = false;
};

/// The built-in pages in their fixed order.
const std::vector<Page>& template_pages();
/// The built-in page of that name (compared ignoring case), or none.
const Page* template_page_find(std::string_view name);

namespace template_images {
extern const unsigned char kTinyGif[];
extern const size_t kTinyGif_size;
extern const unsigned char kLogo1Gif[];
extern const size_t kLogo1Gif_size;
extern const unsigned char kLogoGif[];
extern const size_t kLogoGif_size;
extern const unsigned char kCheckeredGif[];
extern const size_t kCheckeredGif_size;
extern const unsigned char kTinySwf[];
extern const size_t kTinySwf_size;
extern const unsigned char kUpArrowGif[];
extern const size_t kUpArrowGif_size;
extern const unsigned char kDownArrowGif[];
extern const size_t kDownArrowGif_size;
}  // namespace template_images
