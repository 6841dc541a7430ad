// Texts of the access logs: the record formats, the legends and the messages.
#pragma once

namespace access_log_texts {
/// Native record: start seconds and milliseconds, elapsed, client, cache code/status, size,
/// method, url, user, peer code/peer, mime.
inline constexpr const char* kRecord = "\n%lld.%.3d %lld %s %s/%d %llu %s %s %s %s/%s %s";
/// Extended record; see LogEntry::apache_Build for the arguments.
inline constexpr const char* kApacheRecord =
    "\n\"%lld.%.3d-%u-%s-%s\" %lld %s \"%s\" \"%u\" %s \"%s %s\" %d %llu \"%s\" \"%s\" %s "
    "\"%s %s\" \"%s\" \"%s:%s\"";
// Date format with strftime conversions: day of month, abbreviated month name, four-digit year,
// then hours, minutes and seconds, all inside square brackets.
inline constexpr const char* kApacheDate = "[%d/%b/%Y:%H:%M:%S]";
// Column key for kRecord: one '#' line naming its fields in the same order. It ends with a
// newline, while each record begins with one.
inline constexpr const char* kAccessLegend =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
// Column key for kApacheRecord, in the same one-line '#' form as kAccessLegend.
inline constexpr const char* kApacheLegend =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";
// Takes an int and then three strings, in that order: the number and text after "open64", the
// place, and the log file's path.
inline constexpr const char* kOpenFailed =
    "[system: open64:%d:%s], in %s, unable to open logfile %s";
// The same argument order as kOpenFailed (int, then three strings), with "s_open64" in the prefix.
inline constexpr const char* kApacheOpenFailed =
    "[system: s_open64:%d:%s], in %s, unable to open file %s";
// Fixed peer text.
inline constexpr const char* kProxyPeer = "filtrella";
// A single dash, used as a field's text by the code that fills the formats.
inline constexpr const char* kNone = "-";
}  // namespace access_log_texts

namespace access_log_texts {
/// Cache result texts by code (index 0 unused); any other code prints kCacheUnknown.
inline constexpr const char* kCacheCodes[] = {nullptr,
                                              "TCP_HIT",
                                              "TCP_MISS",
                                              "TCP_REFRESH_HIT",
                                              "TCP_REF_FAIL_HIT",
                                              "TCP_REFRESH_MISS",
                                              "TCP_CLIENT_REFRESH",
                                              "TCP_IMS_HIT",
                                              "TCP_IMS_MISS",
                                              "TCP_DENIED",
                                              "UDP_HIT",
                                              "UDP_MISS",
                                              "UDP_HIT_OBJ",
                                              "UDP_DENIED",
                                              "UDP_INVALID",
                                              "DNS_FAILED",
                                              "TCP_CONNECTION_FAILED"};
// kCacheCodes has 17 entries, so only codes 1 to 16 index a text. For example, code 2 prints
// "TCP_MISS", while 0, 17 or a negative code print this text.
inline constexpr const char* kCacheUnknown = "UNSPECIFIED";
/// Peer texts by code (index 0 unused); any other code prints kPeerUnknown.
inline constexpr const char* kPeerCodes[] = {nullptr,
                                             "DIRECT",
                                             "FIREWALL_IP_DIRECT",
                                             "FIRST_PARENT_MISS",
                                             "FIRST_UP_PARENT",
                                             "LOCAL_IP_DIRECT",
                                             "SIBLING_HIT",
                                             "NO_DIRECT_FAIL",
                                             "NO_PARENT_DIRECT",
                                             "PARENT_HIT",
                                             "SINGLE_PARENT",
                                             "SOURCE_FASTEST",
                                             "PARENT_UDP_HIT_OBJ",
                                             "SIBLING_UDP_HIT_OBJ",
                                             "PASSTHROUGH_PARENT",
                                             "SSL_PARENT_MISS",
                                             "DEFAULT_PARENT",
                                             "ROUNDROBIN_PARENT",
                                             "CLOSEST_PARENT_MISS",
                                             "CLOEST_DIRECT"};
// kPeerCodes has 20 entries, so only codes 1 to 19 index a text. For example, code 1 prints
// "DIRECT", while 0 or 20 print this text.
inline constexpr const char* kPeerUnknown = "NONE";
}  // namespace access_log_texts
