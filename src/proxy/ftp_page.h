// The FTP directory listing page: sortable columns, one row per entry, and the form whose
// actions the gateway carries out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proxy/ftp_listing.h"

/// What the page shows besides the entries.
struct FtpPageInfo {
    std::string host;
    int port = 21;
    std::string path;          ///< the directory as in the URL (encoded), ending with "/"
    std::string server_reply;  ///< the server's reply to an action, or empty
};

/// The whole page; every text from the server or the request is escaped.
std::string ftp_page_render(const FtpPageInfo& info, const std::vector<DirEntry>& entries);
/// A name as a relative link: bytes outside the unreserved set (and "/") percent-encoded.
std::string ftp_link_encode(std::string_view name);
