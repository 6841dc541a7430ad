// The FTP directory listing page.
#include "proxy/ftp_page.h"

#include <cstdio>
#include <ctime>

#include "proxy/ftp_page_texts.h"
#include "runtime/text.h"
#include "runtime/url.h"

namespace texts = ftp_page_texts;

namespace {

// The host put into the arrow image URLs of the sort headings, so each image is asked of the
// proxy's own interface host and not of the FTP server.
constexpr const char* kInterfaceHost = "filtrella.cfg";
// Values of the action radio buttons in action_row, shown in this order; each value is also its
// label.
constexpr const char* kActions[] = {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"};

// Every text from the server or the request passes through this one helper before it goes into the
// page's markup.
std::string escape(std::string_view text) {
    return string_to_html(text);
}

/// The pattern with its "%s" replaced by text.
std::string printed(std::string_view pattern, std::string_view text) {
    // Only the first "%s" is replaced, and a pattern without one comes back unchanged;
    // printed(kUpArrow, host) gives the up-arrow image URL on that host.
    std::string out(pattern);
    const size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}

/// The path as links to each directory on the way ("/", "/pub/", ...).
std::string path_header(const FtpPageInfo& info) {
    // The first link always goes to the root "/" and is labelled with the host.
    std::string out = "<div class=\"ftphead\"><a href=\"/\">ftp://" + escape(info.host) + "</a>";
    // Starting at 1 skips the path's leading "/". For "/pub/doc/" the loop makes a link to "/pub/"
    // labelled "pub", then one to "/pub/doc/" labelled "doc", and stops when start reaches 9.
    size_t start = 1;
    while (start < info.path.size()) {
        size_t slash = info.path.find('/', start);
        if (slash == std::string::npos) slash = info.path.size() - 1;
        const std::string to = info.path.substr(0, slash + 1);
        // The href keeps the encoded form from the URL, while the label is decoded for reading;
        // both are escaped.
        out += "/<a href=\"" + escape(to) + "\">" +
               escape(url_decode(info.path.substr(start, slash - start), slash - start)) + "</a>";
        start = slash + 1;
    }
    return out + "</div>\n";
}

// The up arrow links to a descending sort and the down arrow to an ascending one; "&amp;" is the
// escaped "&" inside the attribute.
std::string sort_heading(std::string_view label, std::string_view field) {
    const std::string f(field);
    return "<th>" + std::string(label) + " <a href=\"?order=descending&amp;field=" + f +
           "\"><img src=\"" + printed(texts::kUpArrow, kInterfaceHost) +
           "\" alt=\"&uarr;\"></a><a href=\"?order=ascending&amp;field=" + f + "\"><img src=\"" +
           printed(texts::kDownArrow, kInterfaceHost) + "\" alt=\"&darr;\"></a></th>";
}

// The checkbox carries the escaped name for the posted form, while the link goes through
// ftp_link_encode first; directories show kDir in place of a size.
std::string entry_row(const DirEntry& entry, bool odd) {
    char date[64];
    strftime(date, sizeof date, texts::kDateFormat, &entry.time);
    const std::string name = escape(entry.name);
    return std::string("<tr class=\"") + (odd ? "listodd" : "listeven") +
           "\"><td><input type=\"checkbox\" name=\"filename\" value=\"" + name +
           "\"></td><td><a href=\"" + escape(ftp_link_encode(entry.name)) + "\">" + name +
           "</a></td><td>" +
           (entry.is_dir ? std::string(texts::kDir)
                         : escape(filesize(static_cast<int64_t>(entry.size)))) +
           "</td><td>" + escape(date) + "</td></tr>\n";
}

// colspan 4 spans the checkbox, name, size and date columns of the heading row.
std::string action_row() {
    std::string out = "<tr><td colspan=\"4\">";
    for (const char* action : kActions)
        out += std::string("<label><input type=\"radio\" name=\"action\" value=\"") + action +
               "\">" + action + "</label> ";
    out += "<input type=\"text\" name=\"argument\" size=\"40\"> <input type=\"submit\" value=\"";
    out += texts::kSubmit;
    return out + "\"></td></tr>\n";
}

}  // namespace

// Letters, digits, "-", ".", "_", "~" and "/" are kept, and every other byte becomes "%" plus two
// upper-case hex digits, so "a b" gives "./a%20b".
std::string ftp_link_encode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    // "./" keeps a name such as "a:b" from being read as a scheme.
    return "./" + out;
}

// The title is printed from host, port and path, cut to 1023 bytes, escaped, then put in place of
// kPageStart's one "%s".
std::string ftp_page_render(const FtpPageInfo& info, const std::vector<DirEntry>& entries) {
    char title[1024];
    snprintf(title, sizeof title, texts::kTitle, info.host.c_str(), info.port, info.path.c_str());
    std::string page = texts::kPageStart;
    const std::string shown = escape(title);
    page.replace(page.find("%s"), 2, shown);
    page += path_header(info);
    if (!info.server_reply.empty())
        page += "<p>" + std::string(texts::kServerSaid) + escape(info.server_reply) + "</p>\n";
    // Actions change the server's files: the form posts, so a link cannot carry them out.
    page += "<form method=\"post\" action=\"\"><table>\n<tr><th></th>" +
            sort_heading(texts::kName, "name") + sort_heading(texts::kSize, "size") +
            sort_heading(texts::kDate, "date") + "</tr>\n";
    // Rows alternate classes, and the first row gets "listeven".
    bool odd = false;
    for (const DirEntry& entry : entries) {
        page += entry_row(entry, odd);
        odd = !odd;
    }
    page += action_row();
    page += "</table></form>\n";
    page += texts::kPageEnd;
    return page;
}
