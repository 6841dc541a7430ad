// The built-in pages: error and block pages, the login form, the proxy auto-configuration
// script, and the images, style sheet and script of the proxy's own pages.
#include "templates/template_pages.h"

#include <strings.h>

#include "templates/template_texts.h"
#include "version.h"

using namespace template_texts;

namespace {

/// The header band of every built-in page: the logo, then the product name and version.
std::string interface_head() {
    // The logo's address is the built-in "logo" page in the list below, so the band needs no file
    // on disk.
    return std::string(
               "<table class=\"header\" width=\"100%\" cellspacing=\"0\"><tr>\n"
               "<td align=\"left\"><img src=\"/template/logo\" alt=\"filtrella\"></td>\n"
               "<td align=\"right\"><b>") +
           FRELLA_PRODUCT + " " + FRELLA_VERSION + "</b></td>\n</tr></table>\n";
}

/// The rest of a built-in HTML page after the shared head: title, extra head lines, the
/// header band and the centred message.
std::string page_body(std::string_view title, std::string_view message,
                      std::string_view head_extra = {}) {
    // Starts at <title>, with no <html> or <head> before it: for an HTML page builtin_get first
    // adds the shared head page, and together they make one document. head_extra lands inside the
    // head, before </head>.
    std::string out = "<title>";
    out.append(title).append("</title>\n").append(head_extra);
    out += "</head>\n<body>\n" + interface_head() + "<br><br><br>\n";
    out += "<table class=\"centerdialog\" width=\"60%\" align=\"center\"><tr><td>\n";
    // The message goes in as given. Variables in it are filled in when the page is sent, since
    // every page made by html() has parse set.
    out.append("<font size=\"2\">").append(message).append("</font>\n");
    out += "</td></tr></table>\n</body>\n</html>\n";
    return out;
}

// kHtmlMime with parse on: builtin_get puts the shared head and the style sheet first, then fills
// in the connection's variables.
Page html(const char* name, std::string body) {
    return Page{name, std::move(body), kHtmlMime, true};
}

// The string is built from the pointer and the length, so zero bytes inside an image are kept.
// parse is off, so the bytes are never substituted.
Page data(const char* name, const unsigned char* bytes, size_t size, const char* mime) {
    return Page{name, std::string(reinterpret_cast<const char*>(bytes), size), mime, false};
}

// kBadAuthScript is passed as head_extra, so it sits in the page's head, not its body.
std::string badauth_page() {
    std::string form = std::string(kBadAuthForm) + FRELLA_PRODUCT + kBadAuthServers;
    return page_body(kBadAuthTitle, form, kBadAuthScript);
}

std::vector<Page> build_pages() {
    using namespace template_images;
    // Lookup takes the first name that matches ignoring case, so names here must differ in more
    // than case. The shared head and the style sheet are text/plain, so builtin_get never puts a
    // head in front of them.
    return {
        Page{kHtmlHeaderName, kHtmlHeader, "text/plain", true},
        html("unknown", page_body(kErrorTitle, kErrorTitle)),
        html("badrequest", page_body(kBadRequest, kBadRequest)),
        html("badresponse", page_body(kBadResponse, kBadResponse)),
        html("nodns", page_body(kNoDnsTitle, kNoDns)),
        html("nofile", page_body(kNoFileTitle, kNoFile)),
        html("nocache", page_body(kNoCacheTitle, kNoCacheFile)),
        html("noconnect", page_body(kNoConnectTitle, kNoConnect)),
        html("blocked", page_body(kBlockedTitle, kBlocked)),
        html("blacklisted", page_body(kBlacklistedTitle, kBlacklisted)),
        html("virus", page_body(kVirusTitle, kVirus)),
        html("badprotocol", page_body(kBadProtocol, kBadProtocol)),
        html("noaccess", page_body(kNoAccess, kNoAccess)),
        html("badauth", badauth_page()),
        html("downloadlimit", page_body(kDownloadLimitTitle, kDownloadLimit)),
        html("uploadlimit", page_body(kUploadLimitTitle, kUploadLimit)),
        html("maxrequests", page_body(kMaxRequests, kMaxRequests)),
        html("imgfilter", page_body(kImgFilterTitle, kImgFilter)),
        html("downloading", page_body(kDownloadingTitle, kDownloading, kDownloadingRefresh)),
        Page{"proxy.pac", kProxyPac, "application/x-ns-proxy-autoconfig", true},
        Page{"interfacehead", interface_head(), "text/plain", true},
        data("tinygif", kTinyGif, kTinyGif_size, "image/gif"),
        data("logo1", kLogo1Gif, kLogo1Gif_size, "image/gif"),
        data("logo", kLogoGif, kLogoGif_size, "image/gif"),
        data("checkeredgif", kCheckeredGif, kCheckeredGif_size, "image/gif"),
        data("tinyswf", kTinySwf, kTinySwf_size, "application/x-shockwave"),
        Page{"empty", "", "text/plain", false},
        data("uparrow", kUpArrowGif, kUpArrowGif_size, "image/gif"),
        data("downarrow", kDownArrowGif, kDownArrowGif_size, "image/gif"),
        Page{kStyleSheetName, kStyleSheet, "text/plain", false},
        Page{"tooltip", kTooltip, "text/plain", false},
    };
}

}  // namespace

const std::vector<Page>& template_pages() {
    // Built on the first call and kept until the process ends, so pointers from template_page_find
    // stay valid.
    static const std::vector<Page> pages = build_pages();
    return pages;
}

const Page* template_page_find(std::string_view name) {
    // Lengths are compared first, so strncasecmp never reads past either name. "LOGO" finds
    // "logo". A null result tells template_get that there is no built-in page of that name.
    for (const Page& page : template_pages())
        if (page.name.size() == name.size() &&
            strncasecmp(page.name.data(), name.data(), name.size()) == 0)
            return &page;
    return nullptr;
}
