// The administration interface at the host "filtrella.cfg": which client may see which page,
// the login, the frame with its menu, and the table of pages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "web/interface_args.h"

struct ClientConnection;

/// What a page renderer works with.
struct InterfacePage {
    ClientConnection& connection;
    const CGIMap& args;
    /// The client may change state: a logged-in administrator whose request is a POST from the
    /// interface's own pages. Renderers change nothing unless it is set; GET never changes.
    bool change = false;
    /// A logged-in administrator (forms that change state are offered).
    bool admin = false;
    std::string& out;
};

/// Where the login form of the page at `path` posts (`origin_form`: the request named the
/// interface host as its first path segment). Always text of the page table, never of the
/// request: a path such as "//host/x" or "javascript:..." would send the password elsewhere.
std::string interface_login_action(std::string_view path, bool origin_form);

/// Serves one request addressed to the interface host, completely.
void web_interface_handle(ClientConnection& connection);

/// Run after the load page loaded a configuration file into the sections: what a reload runs
/// besides the sections (configure hooks, limits, listeners). Installed by the composition root.
void web_set_after_load(void (*after_load)());

/// HTML-escaped copy of text (& < > " ').
std::string html(std::string_view text);
/// Appends a heading and the start of a list table with these column heads.
void page_table_start(std::string& out, std::string_view heading,
                      std::initializer_list<const char*> columns);
/// Appends one list row of escaped cells, alternating "listeven" and "listodd" by row.
void page_table_row(std::string& out, size_t row, std::initializer_list<std::string_view> cells);
void page_table_end(std::string& out);
/// Appends a note paragraph (escaped).
void page_note(std::string& out, std::string_view text, const char* css_class = "note");
