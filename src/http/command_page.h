// The building blocks of the pages URL commands show in place of the page asked for: a titled
// page, rows, lists and preformatted blocks, every value escaped, sent with status 200.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "config/profile.h"

struct ClientConnection;

/// The text HTML-escaped.
std::string command_page_escape(std::string_view text);
/// The pattern with each "%s" replaced by the next of the values, in order, and "%d" by the
/// number.
std::string command_page_format(std::string_view pattern,
                                std::initializer_list<std::string_view> values, int number = 0);
/// A page whose title is the (already escaped) text.
std::string command_page_titled(std::string_view title);
/// A page whose title is the pattern filled with the request's host and path, escaped.
std::string command_page_start(const ClientConnection& connection, const char* pattern);
/// Ends the page and sends it (200, text/html, not to be stored).
void command_page_finish(ClientConnection& connection, std::string& page);
/// A heading and the text in a pre element.
void command_page_pre(std::string& page, std::string_view heading, std::string_view text);
/// One row of a two-column table.
void command_page_row(std::string& page, std::string_view name, std::string_view value);
/// The names as a list; "none" for none.
void command_page_list(std::string& page, const StringList& names);
