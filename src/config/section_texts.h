// Texts of the section framework and the value types.
#pragma once

namespace section_texts {
inline constexpr const char* kValidating = "Validating Section: %s";
inline constexpr const char* kFlawed =
    "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s";
inline constexpr const char* kShowProfile = "%s Profile: %s";
inline constexpr const char* kMustBe = " must be ";
/// Logged before a schema fault takes the assertion path, naming what is wrong.
inline constexpr const char* kSchemaFault = "section.xml: %s";

// The "must be" phrases of the field types.
inline constexpr const char* kNatureInt = "an integer";
inline constexpr const char* kNatureUint = "a positive integer";
inline constexpr const char* kNatureBool = "true or false";
inline constexpr const char* kNatureString = "a string";
inline constexpr const char* kNatureSelectOne = "a string among these values : ";
inline constexpr const char* kNatureSelectMany = "a list of strings among these values : ";
inline constexpr const char* kNatureStringList = "a string list";
inline constexpr const char* kNatureIpRangeList = "an IP range list (see manual)";
inline constexpr const char* kNaturePortRangeList = "a port range list (see manual)";
inline constexpr const char* kNatureStringRange = "a couple of strings among these values : ";
inline constexpr const char* kNatureIntRange = "a couple of integers between %d and %d inclusive";
inline constexpr const char* kNatureFileSize = "a file size (for example 120, 10K, 1M)";
inline constexpr const char* kNatureMultiline = "a multi-line string";
inline constexpr const char* kNatureDouble = "a floating point number";
}  // namespace section_texts
