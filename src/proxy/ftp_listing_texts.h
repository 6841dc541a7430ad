// Texts of the FTP listing parser.
#pragma once

namespace ftp_listing_texts {
inline constexpr const char* kParsing = "FTP: columns: %d: parsing ftp dir entry: %s";
inline constexpr const char* kUnparsable = "FTP: columns: %d: unparsable ftp dir entry: %s";
}  // namespace ftp_listing_texts
