// Texts of the profiles section.
#pragma once

namespace profile_texts {
inline constexpr const char* kAdded = "Added";
inline constexpr const char* kRemoved = "Removed";
/// Logged when an entry is left out because one of its expressions does not compile.
inline constexpr const char* kEntryDisabled =
    "profiles: entry \"%s\" disabled: an expression does not compile";
}  // namespace profile_texts
