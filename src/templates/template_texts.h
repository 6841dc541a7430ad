// Texts of the templates: the built-in pages' titles and messages, the reason phrases and the
// log line of a sent page.
#pragma once

namespace template_texts {
// A printf format for the log line of a sent page: it takes two C strings, the first inside the
// bracketed IP tag and the second after "sent".
inline constexpr const char* kSent = "[IP:%s] sent %s";
// A response header name, given as the name alone without colon or line end; kNoCache is a header
// value of the same kind.
inline constexpr const char* kTemplateHeader = "X-Template";
inline constexpr const char* kNoCache = "no-cache";
inline constexpr const char* kDefaultMime = "text/plain";
inline constexpr const char* kHtmlMime = "text/html";
// Names of built-in pages; template_page_find compares names ignoring case, so a lookup with these
// finds the page whatever case the list uses.
inline constexpr const char* kHtmlHeaderName = "htmlheader";
inline constexpr const char* kStyleSheetName = "interface.css";

/// The start of every built-in HTML page: document type, head, character set, and a base that
/// makes "/template/..." references resolve to the proxy's own host.
inline constexpr const char* kHtmlHeader =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
    "<html>\n<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<base href=\"http://filtrella.cfg/\">\n";

// Most texts below come in pairs, a title for the page heading and a message for its body. A word
// between two @ signs is a template variable, replaced only in pages whose parse flag is set, so
// each variable must keep an @ on both sides.
inline constexpr const char* kErrorTitle = "Error";
inline constexpr const char* kBadRequest = "Bad Request";
inline constexpr const char* kBadResponse = "Bad Response";
inline constexpr const char* kNoDnsTitle = "DNS Lookup failed";
inline constexpr const char* kNoDns = "DNS Lookup for @HTTP_HOST@ failed";
inline constexpr const char* kNoFileTitle = "File not found";
inline constexpr const char* kNoFile = "@HTTP_FILE@ not found";
inline constexpr const char* kNoCacheTitle = "Cache file not found";
inline constexpr const char* kNoCacheFile = "@URL@ not found";
inline constexpr const char* kNoConnectTitle = "Connection failed";
inline constexpr const char* kNoConnect = "Connection to @HTTP_HOST@:@HTTP_PORT@ failed";
inline constexpr const char* kBlockedTitle = "Page Blocked";
inline constexpr const char* kBlocked = "@URL@ is blocked";
inline constexpr const char* kBlacklistedTitle = "Page blacklisted";
inline constexpr const char* kBlacklisted = "@URL@ is in the blacklisted @CATEGORY@ category";
inline constexpr const char* kVirusTitle = "Virus";
// This message holds HTML markup (line breaks and a red font), so it reads correctly only inside
// an HTML page body, not in a plain-text one.
inline constexpr const char* kVirus =
    "@AVSCANNER@ detected:<br>\n<font color=\"red\">@VIRUSNAME@</font><br>\nin<br>\n@URL@";
inline constexpr const char* kBadProtocol = "Protocol not implemented";
inline constexpr const char* kNoAccess = "Access denied";
inline constexpr const char* kDownloadLimitTitle = "Download transfer limit exceeded";
// The unit "bytes" is part of the text, so @DOWNLOADLIMIT@ must be filled with a plain byte count,
// not a size already formatted with its own unit.
inline constexpr const char* kDownloadLimit =
    "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes";
inline constexpr const char* kUploadLimitTitle = "Upload transfer limit exceeded";
inline constexpr const char* kUploadLimit =
    "You have exceeded your upload limit of @UPLOADLIMIT@ bytes";
inline constexpr const char* kMaxRequests = "Request limit exceeded";
inline constexpr const char* kImgFilterTitle = "Possible pornographic image";
// Two variables, the image's score and the threshold it was measured against, shown as given.
inline constexpr const char* kImgFilter =
    "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@";
inline constexpr const char* kDownloadingTitle = "Download in progress";
// Both variables are byte counts with @SIZE@ the total, so the message reads as progress, for
// example "Transferred 500 of 2000 bytes".
inline constexpr const char* kDownloading = "Transferred @TRANSFERRED@ of @SIZE@ bytes";
// A meta element that belongs in the page head: it makes the browser load @URL@ again after one
// second, so the progress message is refreshed while it is shown.
inline constexpr const char* kDownloadingRefresh =
    "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n";

// The title names the full address that asks for credentials, built from four variables: protocol,
// host, port and path.
inline constexpr const char* kBadAuthTitle =
    "Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@";
/// The login script: the credentials are URL-encoded, so a password holding "@", ":" or "/"
/// cannot change the host the browser goes to. "@@" is one "@" after substitution.
inline constexpr const char* kBadAuthScript =
    "<script type=\"text/javascript\">\n"
    "function AUTH() {\n"
    "    var field = function (id) { return document.getElementById(id).value; };\n"
    "    window.location.href = field(\"proto\") + \"://\" +\n"
    "        encodeURIComponent(field(\"username\")) + \":\" +\n"
    "        encodeURIComponent(field(\"password\")) + \"@@\" +\n"
    "        field(\"HTTP_HOST\") + \":\" + field(\"HTTP_PORT\") + field(\"HTTP_FILE\");\n"
    "    return false;\n"
    "}\n"
    "</script>\n";
// The hidden fields' ids match the names AUTH() reads, so renaming one side breaks the login.
// AUTH() always returns false, so onsubmit cancels the normal submission and the browser leaves
// only by the address the script sets. The text ends mid-sentence with a trailing space, which
// kBadAuthServers, starting with a space, completes once text is placed between them.
inline constexpr const char* kBadAuthForm =
    "Site @HTTP_HOST@:@HTTP_PORT@ requires Authentication<br>\n"
    "Please Enter Your Valid Credentials for @HTTP_HOST@:@HTTP_PORT@<br><br>\n"
    "<form action=\"#\" onsubmit=\"return AUTH();\">\n"
    "<input type=\"hidden\" id=\"proto\" value=\"@HTTP_PROTO@\">\n"
    "<input type=\"hidden\" id=\"HTTP_HOST\" value=\"@HTTP_HOST@\">\n"
    "<input type=\"hidden\" id=\"HTTP_PORT\" value=\"@HTTP_PORT@\">\n"
    "<input type=\"hidden\" id=\"HTTP_FILE\" value=\"@HTTP_FILE@\">\n"
    "Username: <input type=\"text\" id=\"username\"><br>\n"
    "Password: <input type=\"password\" id=\"password\"><br>\n"
    "<input type=\"submit\" value=\"Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@\"><br>\n"
    "</form>\n"
    "The Username and Password will not be Stored on the ";
inline constexpr const char* kBadAuthServers = " servers";

// The script sends every URL to @INTERFACE@:@PORT@ whatever its url and host arguments are; the
// DIRECT after the semicolon lets browsers connect straight to the server when that proxy cannot
// be reached.
inline constexpr const char* kProxyPac =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

// The text carries its own style element, so it is placed inside an HTML head as it is and would
// not be valid as a bare style sheet body.
inline constexpr const char* kStyleSheet =
    "<style type=\"text/css\">\n"
    "body { font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 12px;"
    " color: #223355; background: #ffffff; margin: 0; }\n"
    "table.header { width: 100%; background: #dde8f3; border-bottom: 2px solid #3a6ea5; }\n"
    "table.header td { padding: 4px 8px; }\n"
    "table.centerdialog { width: 60%; margin: 0 auto; border: 1px solid #3a6ea5;"
    " background: #f4f8fc; padding: 12px; }\n"
    "table.tooltip { border: 1px solid #3a6ea5; background: #ffffe8; }\n"
    "td.tooltiptitle { font-weight: bold; background: #dde8f3; }\n"
    "td.tooltiptext { font-size: 11px; }\n"
    "a { color: #3a6ea5; }\n"
    "a:hover { color: #223355; }\n"
    // The administration pages: a menu bar that wraps, content that fits a phone, list and
    // form tables that scroll sideways instead of widening the page.
    "body.interface { font-size: 14px; line-height: 1.4; }\n"
    "nav.menu { background: #3a6ea5; padding: 6px 10px; display: flex; flex-wrap: wrap;"
    " align-items: center; gap: 4px 14px; }\n"
    "nav.menu .menutitle { color: #ffffff; font-weight: bold; }\n"
    "nav.menu .menurow { display: flex; flex-wrap: wrap; gap: 4px 10px; }\n"
    "nav.menu a { color: #ffffff; text-decoration: none; white-space: nowrap; }\n"
    "nav.menu a:hover { text-decoration: underline; }\n"
    "nav.menu form.logout { margin-left: auto; }\n"
    "div.content { padding: 8px 12px; max-width: 1200px; }\n"
    "h1 { font-size: 20px; margin: 12px 0 6px; }\n"
    "h2 { font-size: 16px; margin: 14px 0 4px; }\n"
    "div.scroll { overflow-x: auto; }\n"
    "table.list, table.item, table.entryeditdialog, table.stats { border-collapse: collapse;"
    " margin: 4px 0 10px; }\n"
    "table.list th, table.item th, table.entryeditdialog th { background: #dde8f3;"
    " text-align: left; padding: 3px 8px; }\n"
    "table.list td, table.item td, table.entryeditdialog td, table.stats td { padding: 3px 8px;"
    " vertical-align: top; overflow-wrap: anywhere; }\n"
    "td.listhead { font-weight: bold; background: #dde8f3; }\n"
    "tr.listodd, tr.entryfieldodd { background: #f4f8fc; }\n"
    "table.item { border: 1px solid #c5d5e6; width: 100%; max-width: 900px; }\n"
    // A fixed layout lets the wide text inputs shrink to the cell instead of widening it.
    "table.entryeditdialog { width: 100%; max-width: 900px; table-layout: fixed; }\n"
    "table.entryeditdialog th:first-child { width: 30%; }\n"
    "table.item td.label, table.entryeditdialog td.label { width: 30%; font-weight: bold; }\n"
    "tr.links td { background: #eef3f8; }\n"
    "form.inline { display: inline; }\n"
    "form.inline input, a.act-edit, a.add { margin: 2px 4px 2px 0; }\n"
    "div.choosers { display: flex; flex-wrap: wrap; gap: 12px; margin: 8px 0;"
    " padding: 8px; background: #f4f8fc; border: 1px solid #c5d5e6; }\n"
    "table.bigdialog { margin: 30px auto; border: 1px solid #3a6ea5; background: #f4f8fc;"
    " padding: 16px; max-width: 95%; }\n"
    "input[type=text], input[type=password], textarea, select { max-width: 100%;"
    " box-sizing: border-box; font-size: 14px; }\n"
    "input[type=submit] { font-size: 14px; padding: 3px 10px; }\n"
    "ul.errors, p.error { color: #a01010; font-weight: bold; }\n"
    "p.done { color: #106010; font-weight: bold; }\n"
    "p.note { color: #556677; }\n"
    "pre.log { white-space: pre-wrap; overflow-wrap: anywhere; font-size: 12px;"
    " background: #f8f8f8; border: 1px solid #ddd; padding: 6px; }\n"
    "@media (max-width: 600px) { body.interface { font-size: 15px; }"
    " table.item td.label, table.entryeditdialog td.label { width: auto; }"
    " table.entryeditdialog td { display: block; } div.content { padding: 6px; } }\n"
    "</style>\n";

// The tooltip layer starts hidden. EnterContent fills a layer by id with a title and a text,
// Activate turns following on, and each mouse move then shows the "ToolTip" layer 12 pixels right
// of and below the pointer until deActivate hides it. Assigning document.onmousemove replaces any
// handler a page set before. Where pageX is missing or 0, the position falls back to clientX plus
// the body's scroll offset.
inline constexpr const char* kTooltip =
    "<div id=\"ToolTip\" style=\"position: absolute; visibility: hidden; z-index: 100;\"></div>\n"
    "<script type=\"text/javascript\">\n"
    "var tooltip_active = false;\n"
    "function EnterContent(layer, title, text) {\n"
    "    var tip = document.getElementById(layer);\n"
    "    if (!tip) return;\n"
    "    tip.innerHTML = '<table class=\"tooltip\"><tr><td class=\"tooltiptitle\">' + title +\n"
    "        '</td></tr><tr><td class=\"tooltiptext\">' + text + '</td></tr></table>';\n"
    "}\n"
    "function Activate() { tooltip_active = true; }\n"
    "function deActivate() {\n"
    "    tooltip_active = false;\n"
    "    var tip = document.getElementById(\"ToolTip\");\n"
    "    if (tip) tip.style.visibility = \"hidden\";\n"
    "}\n"
    "function overhere(e) {\n"
    "    if (!tooltip_active) return;\n"
    "    var tip = document.getElementById(\"ToolTip\");\n"
    "    if (!tip) return;\n"
    "    e = e || window.event;\n"
    "    var x = e.pageX || (e.clientX + document.body.scrollLeft);\n"
    "    var y = e.pageY || (e.clientY + document.body.scrollTop);\n"
    "    tip.style.left = (x + 12) + \"px\";\n"
    "    tip.style.top = (y + 12) + \"px\";\n"
    "    tip.style.visibility = \"visible\";\n"
    "}\n"
    "document.onmousemove = overhere;\n"
    "</script>\n";

/// Reason phrases by status.
struct ReasonPhrase {
    int status;
    const char* phrase;
};
// One entry per status, in ascending order of status; a status not listed here, for example 418,
// has no phrase in this table.
inline constexpr ReasonPhrase kReasons[] = {
    {200, "OK"},
    {204, "No Content"},
    {301, "Document Moved"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {407, "Proxy Authentication Required"},
    {500, "Internal Error"},
    {501, "Not Implemented"},
    {502, "Service Temporarily Unavailable"},
    {503, "Connection Failed"},
    {530, "Login incorrect"},
};
// The phrase for a status that kReasons does not list.
inline constexpr const char* kUnknownReason = "Unknown";
}  // namespace template_texts
