// Texts of the FTP gateway.
#pragma once

namespace ftp_texts {
// Two strings joined by one blank.
inline constexpr const char* kRequest = "%s %s";
inline constexpr const char* kSendingUser = "FTP: sending username: %s";
// Whatever is passed for "%s" is printed as given; kMasked is the text meant for this place.
inline constexpr const char* kSendingPassword = "FTP: sending password: %s";
inline constexpr const char* kResponse = "FTP: response: %s";
// Each text that starts with "[IP:%s]" takes that value first, then its other arguments in order.
inline constexpr const char* kAuthFailed = "ftp: [IP:%s] authentication failed for user: %s";
inline constexpr const char* kBadPassword =
    "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password";
inline constexpr const char* kConnectFailed = "ftp: [IP:%s] connection failed to %s %s";
inline constexpr const char* kConnectFailedAgain = "ftp: [IP:%s] connection failed again to %s %s";
inline constexpr const char* kCwdFailed = "ftp: [IP:%s] failed to change directory to %s";
inline constexpr const char* kListFailed = "ftp: [IP:%s] failed to LIST %s %s";
inline constexpr const char* kFileNotFound = "ftp: [IP:%s] file not found %s %s";
inline constexpr const char* kBadResponse = "ftp: [IP:%s]Bad response from FTP server for %s %s";
inline constexpr const char* kNoFileInfo =
    "ftp: [IP:%s] failed to retrieve FTP file information %s %s";
// Takes two numbers, not strings.
inline constexpr const char* kBuffering = "[IP:%s] buffering: %d processing: %d";
inline constexpr const char* kRetrieveFailed = "ftp: [IP:%s] failed to retrieve FTP file %s %s";
inline constexpr const char* kCreate = "ftp: [IP:%s] create: %s";
inline constexpr const char* kValidated = "ftp: [IP:%s] validated: %s";
inline constexpr const char* kValidationFailed = "ftp: [IP:%s] validation failed: %s";
inline constexpr const char* kPasvSetup = "ftp: [IP:%s] setting up a PASV connection mode %s %s";
/// Shown in place of a password in the log.
inline constexpr const char* kMasked = "***";
/// Sent with "anonymous" to servers the default account is not for.
inline constexpr const char* kAnonymousPassword = "filtrella@";
// The user name sent for the anonymous login.
inline constexpr const char* kAnonymous = "anonymous";
// Takes the address, then the path or argument that was refused.
inline constexpr const char* kBadPath =
    "ftp: [IP:%s] refused a path or argument with a line break or NUL: %s";
// Takes three strings: the address, the action and what it was to act on.
inline constexpr const char* kActionRefused =
    "ftp: [IP:%s] refused the action %s on %s: it needs a form posted from that listing by a "
    "client allowed URL commands";
inline constexpr const char* kRawOff = "ftp: [IP:%s] refused a raw command: raw commands are off";
inline constexpr const char* kIncomplete = "ftp: [IP:%s] the file did not arrive whole: %s";
// The "%s" ends up inside the quoted realm value.
inline constexpr const char* kRealm = "Basic realm=\"FTP %s\"";
}  // namespace ftp_texts
