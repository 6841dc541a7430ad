// Texts of the web interface: the frame, the menu, the login, the log lines and the status pages.
#pragma once

namespace interface_texts {
// Log lines.
inline constexpr const char* kNoReferer = "[IP: %s] web interface request without referer";
// Two %s arguments: the client IP, then the referer that was refused.
inline constexpr const char* kBadReferer =
    "[IP: %s] web interface request from invalid referer (%s)";
// One %s argument, the CGI argument text of the request.
inline constexpr const char* kCgiArguments = "cgi arguments: %s";
// Two %s arguments: the client IP, then the user name that was typed.
inline constexpr const char* kLoginFailed = "[IP: %s] web interface login failed for user %s";
// Two %s arguments, as for the failed login: the client IP, then the user name.
inline constexpr const char* kLoggedIn = "[IP: %s] web interface login for user %s";
// The limit goes through %llu, so the argument passed must be an unsigned long long; a narrower
// integer through varargs gives a wrong number.
inline constexpr const char* kBodyTooLarge = "[IP: %s] web interface form larger than %llu bytes";
// Two %s arguments: the client IP, then the path of the file that was loaded.
inline constexpr const char* kLoaded = "[IP: %s] configuration loaded from %s";
// Two %s arguments: the client IP, then the path of the file that was saved.
inline constexpr const char* kSaved = "[IP: %s] configuration saved to %s";
// Two %s arguments: the client IP, then the file name that was turned down.
inline constexpr const char* kPathRefused = "[IP: %s] web interface refused the file name %s";

// The frame.
inline constexpr const char* kDocType =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n";
// Opens html and head and declares UTF-8 and a device-width viewport; kTitle then closes the head.
inline constexpr const char* kHeadStart =
    "<html><head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
// Two %s arguments, in this order: the program's version text, then the name it is shown for.
inline constexpr const char* kTitle = "<title>Filtrella %s web interface for %s</title></head>\n";
// Starts the body; kContentStart follows it, and kPageEnd closes both the content div and the
// body.
inline constexpr const char* kBodyStart = "<body class=\"interface\">\n";
// The div that kPageEnd's leading "</div>" closes, so each page needs exactly one of each.
inline constexpr const char* kContentStart = "<div class=\"content\">\n";
// Closes the content div, the body and the html element in a single write.
inline constexpr const char* kPageEnd = "</div></body></html>\n";

// The menu: "Top Menu", then its rows of (path, label).
inline constexpr const char* kTopMenu = "Top Menu";
// One menu cell: a relative path to link to and the text shown for it.
struct MenuLink {
    // Relative path of the page, with no leading slash, for example "stats".
    const char* path;
    // Visible text of the link.
    const char* label;
};
// Four rows of four cells each. The last row fills its width with {nullptr, nullptr} pairs, which
// hold no link; passing such a path to a %s format is undefined, so code that walks a row has to
// skip null entries.
inline constexpr MenuLink kMenu[][4] = {
    {{"connections", "Active connections"},
     {"stats", "Statistics"},
     {"dnscache", "DNS cache"},
     {"headers", "Show headers"}},
    {{"cache", "View cache entries"},
     {"pool", "Connection pool"},
     {"prefetch", "Prefetch queue"},
     {"urlbl", "URL blacklist"}},
    {{"config", "Config"},
     {"log", "View log entries"},
     {"save", "Save settings"},
     {"load", "Load settings"}},
    {{"ldap", "Show LDAP Profiles"},
     {"cprofile", "Test cProfiles"},
     {nullptr, nullptr},
     {nullptr, nullptr}},
};
// Text of the link that ends the login.
inline constexpr const char* kLogout = "Log out";
// Note for a session that may look but not change, because no access entry carries an interface
// user and password.
inline constexpr const char* kReadOnly =
    "Read-only: changing the configuration needs an access entry with a web interface user "
    "and password.";

// The login.
/// The challenge of "/metrics" for an entry with an interface login, so that a monitoring
/// system can log in with Basic credentials.
inline constexpr const char* kMetricsChallenge = "Basic realm=\"filtrella\"";
// Body sent along with a 401 status.
inline constexpr const char* kUnauthorized = "401 Unauthorized\n";
// Heading of the login page.
inline constexpr const char* kLoginTitle = "Web interface login";
// Note shown when the login fails; the login form takes it through its second %s.
inline constexpr const char* kLoginFailedNote = "Wrong user name or password.";
// Note shown once the login has been ended.
inline constexpr const char* kLoggedOut = "Logged out.";
// Two %s arguments: the URL the form posts to, then a note placed above the fields, such as
// kLoginFailedNote. The fields "username" and "password" are the names under which the posted
// values arrive.
inline constexpr const char* kLoginForm =
    "<table class=\"bigdialog\"><tr><td>\n"
    "<form method=\"post\" action=\"%s\">\n"
    "<h2>Web interface login</h2>\n%s"
    "<p><label>User name<br><input type=\"text\" name=\"username\" id=\"username\" size=\"80\" "
    "autocomplete=\"username\" autofocus></label></p>\n"
    "<p><label>Password<br><input type=\"password\" name=\"password\" id=\"password\" "
    "size=\"80\" autocomplete=\"current-password\"></label></p>\n"
    "<p><input type=\"submit\" value=\"Submit\" id=\"login\"></p>\n"
    "</form></td></tr></table>\n";

// Pages.
inline constexpr const char* kTransferring = "Transferring";
inline constexpr const char* kNone = "NONE";
// One %d argument, which must be an int.
inline constexpr const char* kTotalActive = "Total Active Connections: %d";
inline constexpr const char* kClientPool = "Client pool";
inline constexpr const char* kDnsCache = "DNS cache";
inline constexpr const char* kUnfiltered = "Unfiltered";
inline constexpr const char* kFiltered = "Filtered";
// Shown in place of a pool that has nothing in it.
inline constexpr const char* kPoolNone = "(none)";
inline constexpr const char* kPoolCommon = "common";
inline constexpr const char* kPoolTitle = "Connection pool";
inline constexpr const char* kLogMatch = "Regular expression match";
inline constexpr const char* kLogSize = "Log buffer size";
inline constexpr const char* kLogClear = "Clear";
inline constexpr const char* kLoadTitle = "Load settings";
inline constexpr const char* kOverwrite = "Overwrite";
inline constexpr const char* kFileLoaded = "File loaded";
inline constexpr const char* kLoadFailed = "Load failed";
inline constexpr const char* kSaveTitle = "Save settings";
inline constexpr const char* kFileSaved = "File saved";
// Shown when saving the configuration fails.
inline constexpr const char* kSaveFailed = "Saved failed";
// Shown when a requested path lies outside the folder of the configuration file.
inline constexpr const char* kOutsideFolder =
    "Only files in the configuration file's folder can be loaded or saved.";
inline constexpr const char* kAdminOnly = "This needs a logged-in administrator.";
inline constexpr const char* kCacheInfo = "Cache information";
inline constexpr const char* kDeleteMatches = "Delete matches";
inline constexpr const char* kModifiedAfter = "Modified after";
inline constexpr const char* kModifiedBefore = "Modified before";
inline constexpr const char* kAccessedAfter = "Accessed after";
inline constexpr const char* kAccessedBefore = "Accessed before";
// Text for the open lower end of a date range.
inline constexpr const char* kEpoch = "1 January 1970";
// Text for the open upper end of a date range.
inline constexpr const char* kNow = "now";
inline constexpr const char* kFileSize = "File size";
inline constexpr const char* kAllSizes = "all sizes";
// One %d argument (an int), the number of files listed.
inline constexpr const char* kListed = "listed %d files";
// One %d argument, the files that were skipped because they were in use.
inline constexpr const char* kInUse = "another %d files that were in use";
// Twelve names; index 0 is January and 11 is December, the same range as tm_mon, and any other
// index reads past the end of the array.
inline constexpr const char* kMonths[12] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
// One %d argument, the number of files deleted.
inline constexpr const char* kDeleted = "deleted %d files";
inline constexpr const char* kNoCache = "No cache is configured.";
inline constexpr const char* kStatsTitle = "Statistics";
inline constexpr const char* kUserStatsTitle = "User Statistics";
inline constexpr const char* kNoFigures = "No figures for this client yet.";
inline constexpr const char* kLdapTitle = "Ldap";
inline constexpr const char* kLdapUpn = "Login names (comma-separated)";
inline constexpr const char* kLdapNoDomain = "No matching Domain";
inline constexpr const char* kLdapNoGroups = "No matching groups";
// The DN cache export ("/ldapcache").
inline constexpr const char* kLdapCacheType = "text/xml";
// Two %s arguments, login then DN, separated by a tab and ended by a newline.
inline constexpr const char* kLdapCacheLine = "%s\t%s\n";
// Three %s arguments, login, DN and groups, tab-separated; used when the groups fit within
// kLdapCacheGroupsMax.
inline constexpr const char* kLdapCacheGroupsLine = "%s\t%s\t%s\n";
inline constexpr const char* kUrlblTitle = "URL blacklist";
// Goes through %zu, so the count passed must be a size_t.
inline constexpr const char* kUrlblLoaded = "Categories loaded: %zu";
inline constexpr const char* kUrlblNotListed = "Not listed in any category.";
inline constexpr const char* kUrlblOff = "The URL blacklist is not configured.";
inline constexpr const char* kCprofileTitle = "Test cProfiles";
inline constexpr const char* kCprofileHostname = "Hostname";
inline constexpr const char* kCprofileRefresh = "Refresh";
inline constexpr const char* kCprofileOff = "Category profiles are not configured.";
}  // namespace interface_texts
