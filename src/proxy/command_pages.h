// The pages URL commands show in place of the page asked for: the request and response headers,
// the template variables, the profiles in force, the body as received, its HTML tree, and the
// transfer limits. Each is a complete page sent with status 200.
#pragma once

#include <string>

struct ClientConnection;
class Filebuf;
class HtmlStream;
struct HtmlStreamNode;
struct ParentCheckResult;

void show_headers(ClientConnection& connection);
void show_variables(ClientConnection& connection);
void show_profiles(ClientConnection& connection);
/// The body escaped inside a pre element.
void show_filebuf(ClientConnection& connection, const Filebuf& body);
/// The parsed tree, one node per line indented by depth, tags with their attributes, and a note
/// when the tree was cut at its node bound.
void show_htmltree(ClientConnection& connection, const HtmlStream& stream);
void limits_show(ClientConnection& connection);
/// What the parent proxy passed on in the proxy test (credentials masked), or why there is
/// nothing to show.
void show_proxytest(ClientConnection& connection, const ParentCheckResult& result);

/// The tree as text lines (unescaped): "<name a="v">" for a tag, the text for a text node.
std::string htmltree_text(const HtmlStreamNode* root);
