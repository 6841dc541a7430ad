// Texts of the composition root: building the process state at start-up and on HUP.
#pragma once

namespace compose_texts {
inline constexpr const char* kProxyHostname = "proxy hostname: %s";
inline constexpr const char* kGmtOffset = "GMT offset is -%u seconds";
inline constexpr const char* kSectionParse = "Error when parsing section.xml: %s";
inline constexpr const char* kSectionCorrect = "Please correct errors in section.xml: %s";
inline constexpr const char* kConfigRefused =
    "the configuration cannot be used; the event log says why\n";
inline constexpr const char* kReloadRefused =
    "configuration %s refused on HUP: the running configuration stays";
inline constexpr const char* kGssFailed = "GSS_API: Acquire Credentials failed";
inline constexpr const char* kCheckSchema = "%s: %s\n";
inline constexpr const char* kCheckOk = "configuration OK\n";
}  // namespace compose_texts
