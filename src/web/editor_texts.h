// Texts of the configuration editor.
#pragma once

namespace editor_texts {
inline constexpr const char* kSelectSection = "Select a Section to Configure";
inline constexpr const char* kSelectOption = "Select a section";
inline constexpr const char* kSearch = "Search entries";
inline constexpr const char* kOption = "Option:";
inline constexpr const char* kValue = "Value:";
inline constexpr const char* kSectionHeading = "%s section";
inline constexpr const char* kAdd = "Add";
inline constexpr const char* kNoId = "Entry ID doesn't exist";
inline constexpr const char* kBadRequest = "interface: Bad Request";
inline constexpr const char* kActive = "active";
inline constexpr const char* kTo = "to";
inline constexpr const char* kChanged = "[IP: %s] configuration section %s changed (%s)";
/// What a password field shows and, submitted back unchanged, means "keep the stored value".
inline constexpr const char* kPasswordMask = "********";
}  // namespace editor_texts
