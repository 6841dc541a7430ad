// Texts of the virus scanner's policy: verdict log lines, template variables and access-log
// reasons.
#pragma once

namespace clamav_texts {
// The verdict.
inline constexpr const char* kNoVirus = "ClamAV: no viruses found";
inline constexpr const char* kDetected = "ClamAV: detected %s virus";
inline constexpr const char* kFailed = "error: ClamAV: failed to check file for viruses";

// Responses that could not be scanned.
inline constexpr const char* kUnscannedRefused = "[IP:%s] ClamAV: %s refused, not scanned: %s";
inline constexpr const char* kUnscannedPassed = "[IP:%s] ClamAV: %s passed on, not scanned: %s";
inline constexpr const char* kWhyUnreachable = "the scanner cannot be reached";
inline constexpr const char* kWhyWrite = "the file could not be sent to the scanner";
inline constexpr const char* kWhyRead = "the scanner closed the connection without a verdict";
inline constexpr const char* kWhyTimeout = "the scanner gave no verdict in time";
inline constexpr const char* kWhyMalformed = "the scanner's reply could not be read";
inline constexpr const char* kWhyError = "the scanner reported an error";
inline constexpr const char* kWhyStreamLimit = "larger than the scanner's stream limit";
inline constexpr const char* kWhyBuffer = "larger than the download buffer";

// The virus page and the access-log record.
inline constexpr const char* kScannerName = "ClamAV";
inline constexpr const char* kFilterName = "Antivirus";
inline constexpr const char* kDefaultTemplate = "virus";
inline constexpr const char* kUnscannedTemplate = "blocked";
}  // namespace clamav_texts
