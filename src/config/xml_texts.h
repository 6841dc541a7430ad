// Texts of loading and saving the configuration documents.
#pragma once

namespace xml_texts {
inline constexpr const char* kSchemaParseError = "Error when parsing section.xml: %s";
inline constexpr const char* kSchemaParseWarning = "Please correct errors in section.xml: %s";
/// Logged when a configuration file cannot be read or parsed.
inline constexpr const char* kConfigUnreadable = "failed to load configuration %s: %s";
/// Logged when a configuration file lacks the root element.
inline constexpr const char* kConfigNoRoot = "no \"filtrella\" element";
inline constexpr const char* kNoFetch = "no HTTP client";
inline constexpr const char* kSaveFailed =
    "[system: %s:%d:%s], in %s, failed to save configuration %s";
}  // namespace xml_texts
