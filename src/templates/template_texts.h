// Texts of the templates: the built-in pages' titles and messages, the reason phrases and the
// log line of a sent page.
#pragma once

namespace template_texts {
inline constexpr const char* kSent = "[IP:%s] sent %s";
inline constexpr const char* kTemplateHeader = "X-Template";
inline constexpr const char* kNoCache = "no-cache";
inline constexpr const char* kDefaultMime = "text/plain";
inline constexpr const char* kHtmlMime = "text/html";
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
inline constexpr const char* kVirus =
    "@AVSCANNER@ detected:<br>\n<font color=\"red\">@VIRUSNAME@</font><br>\nin<br>\n@URL@";
inline constexpr const char* kBadProtocol = "Protocol not implemented";
inline constexpr const char* kNoAccess = "Access denied";
inline constexpr const char* kDownloadLimitTitle = "Download transfer limit exceeded";
inline constexpr const char* kDownloadLimit =
    "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes";
inline constexpr const char* kUploadLimitTitle = "Upload transfer limit exceeded";
inline constexpr const char* kUploadLimit =
    "You have exceeded your upload limit of @UPLOADLIMIT@ bytes";
inline constexpr const char* kMaxRequests = "Request limit exceeded";
inline constexpr const char* kImgFilterTitle = "Possible pornographic image";
inline constexpr const char* kImgFilter =
    "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@";
inline constexpr const char* kDownloadingTitle = "Download in progress";
inline constexpr const char* kDownloading = "Transferred @TRANSFERRED@ of @SIZE@ bytes";
inline constexpr const char* kDownloadingRefresh =
    "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n";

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

inline constexpr const char* kProxyPac =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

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
    "</style>\n";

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
inline constexpr const char* kUnknownReason = "Unknown";
}  // namespace template_texts
