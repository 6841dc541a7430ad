// Texts of the URL commands.
#pragma once

namespace urlcommand_texts {
inline constexpr const char* kLogWithOptions = "command: %s, options: %s";
inline constexpr const char* kLog = "command: %s";
// The prefix every command label begins with; label_parse matches it in any case, and
// url_command_create writes it exactly as shown here.
inline constexpr const char* kLabelPrefix = "xx--";
inline constexpr const char* kRedirect = "[IP:%s] url commands from referer: redirecting to %s";
// Takes the client's address and the number of commands dropped for want of the URL-command right.
inline constexpr const char* kDiscarded = "[IP:%s] url commands not allowed: %d ignored";
inline constexpr const char* kInvalidCommand = "invalid url command";
inline constexpr const char* kSecurityFilter = "security-restrictions";
}  // namespace urlcommand_texts
