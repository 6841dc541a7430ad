// Texts of the FTP listing parser.
#pragma once

namespace ftp_listing_texts {
inline constexpr const char* kParsing = "FTP: columns: %d: parsing ftp dir entry: %s";
/// One line per listing: the columns and text of the first line that could not be parsed (cut),
/// and how many lines of the listing could not be parsed in all.
inline constexpr const char* kUnparsableSummary =
    "FTP: columns: %d: unparsable ftp dir entry: %s (%llu unparsable lines in this listing)";
}  // namespace ftp_listing_texts
