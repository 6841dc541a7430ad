// The two configuration documents: the schema (section.xml) and the configuration file, and the
// functions that load the configuration into every section and save it back.
#pragma once

#include <tinyxml2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/result.h"

/// The parsed schema; read once at start-up, never replaced.
inline std::unique_ptr<tinyxml2::XMLDocument> sectionxml;
/// The parsed configuration document; replaced by every load. Guarded by documentlock.
inline std::unique_ptr<tinyxml2::XMLDocument> document;
/// Held while document is replaced, read into the sections or rebuilt from them.
inline std::mutex documentlock;
/// Seconds since the epoch of the last load or change of the configuration.
inline std::atomic<int64_t> documentsynctime{0};

/// Parses the schema file into sectionxml; fails with the parser's error text (for "Error when
/// parsing section.xml: %s").
Result<void> section_xml_parse(const std::string& path);

/// Why config_load failed.
enum class ConfigLoad {
    Unreadable,  ///< the file cannot be read or is not a "filtrella" document
    Invalid,     ///< a value violates its type; the flawed-file message was logged
};

/// Loads the configuration file at path into every registered section, in registry order;
/// mode is each section's `clear` (3 at start-up, 1 replace, 0 append). Every value is checked
/// before anything changes, so a failure (with its reason) leaves the previous document and
/// every section as they were.
Result<void, ConfigLoad> config_load(int mode, const std::string& path);

/// Fetches a URL's body (installed by the composition root, which has an HTTP client); fails
/// with the reason.
using ConfigFetch = Result<std::string> (*)(const std::string& url);
void config_set_fetch(ConfigFetch fetch);
/// config_load of the document an HTTP URL answers with: the same checks and the same result;
/// a URL that cannot be fetched, or answers other than 200, is Unreadable and changes nothing.
Result<void, ConfigLoad> config_url_load(int mode, const std::string& url);

/// Checks the configuration file at path against every registered section without loading it:
/// the reason it cannot be read, or the flawed-file message of every value a section cannot
/// take. Empty when the file would load.
std::vector<std::string> config_check(const std::string& path);

/// Asks every section, in registry order, to write its values into document (created with the
/// root "filtrella" when none was ever loaded).
void config_xml_build();

/// Rebuilds document from every section and writes it to path with mode 0600, replacing the
/// file in one rename. True when it was saved; a failure is logged.
bool config_save(const std::string& path);

/// The configuration document as the save would write it (for tests and the web interface).
std::string config_xml_text();
