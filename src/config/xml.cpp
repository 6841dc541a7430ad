// The two configuration documents: the schema (section.xml) and the configuration file, and the
// functions that load the configuration into every section and save it back.
#include "config/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "config/section.h"
#include "config/xml_texts.h"
#include "logging/log.h"
#include "runtime/url.h"

using tinyxml2::XMLDocument;

Result<void> section_xml_parse(const std::string& path) {
    auto schema = std::make_unique<XMLDocument>();
    if (schema->LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return Failed(std::string(schema->ErrorStr()));
    sectionxml = std::move(schema);
    return {};
}

namespace {

ConfigFetch config_fetch = nullptr;

/// Loads a parsed document into every section once every value checks; the caller holds
/// documentlock. source names it in the log.
Result<void, ConfigLoad> config_load_document(int mode, std::unique_ptr<XMLDocument> loaded,
                                              bool parsed, const std::string& source) {
    std::string reason;
    if (!parsed)
        reason = loaded->ErrorStr();
    else if (loaded->FirstChildElement("filtrella") == nullptr)
        reason = xml_texts::kConfigNoRoot;
    if (!reason.empty()) {
        putlog(LOG_ERRORS, xml_texts::kConfigUnreadable, source.c_str(), reason.c_str());
        return Failed(ConfigLoad::Unreadable, reason);
    }
    // Every value is checked before any section changes, so a flawed file leaves the running
    // configuration whole.
    for (const auto& [name, section] : Section::map) {
        if (Result<void> checked = section->validate(loaded.get()); !checked)
            return Failed(ConfigLoad::Invalid, checked.message());
    }
    document = std::move(loaded);
    // Requests see the sections of this file together, never some old and some new.
    ConfigPublishBatch batch;
    // A section without an element (SectionLoad::Absent) keeps its defaults or earlier values.
    for (const auto& [name, section] : Section::map) section->load(document.get(), mode);
    return {};
}

}  // namespace

Result<void, ConfigLoad> config_load(int mode, const std::string& path) {
    std::lock_guard<std::mutex> lock(documentlock);
    auto loaded = std::make_unique<XMLDocument>();
    const bool parsed = loaded->LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS;
    Result<void, ConfigLoad> result = config_load_document(mode, std::move(loaded), parsed, path);
    if (result) documentsynctime = static_cast<int64_t>(std::time(nullptr));
    return result;
}

void config_set_fetch(ConfigFetch fetch) {
    config_fetch = fetch;
}

Result<void, ConfigLoad> config_url_load(int mode, const std::string& url) {
    // Fetched before the lock: a slow server must not hold up saves and edits.
    Result<std::string> text =
        config_fetch ? config_fetch(url) : Result<std::string>(Failed(xml_texts::kNoFetch));
    // The log names the URL without its password.
    const std::string shown = url_hide_password(url);
    if (!text) {
        putlog(LOG_ERRORS, xml_texts::kConfigUnreadable, shown.c_str(), text.message().c_str());
        return Failed(ConfigLoad::Unreadable, text.message());
    }
    std::lock_guard<std::mutex> lock(documentlock);
    auto loaded = std::make_unique<XMLDocument>();
    const bool parsed = loaded->Parse(text->data(), text->size()) == tinyxml2::XML_SUCCESS;
    return config_load_document(mode, std::move(loaded), parsed, shown);
}

std::vector<std::string> config_check(const std::string& path) {
    XMLDocument loaded;
    if (loaded.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return {std::string(path) + ": " + loaded.ErrorStr()};
    if (loaded.FirstChildElement("filtrella") == nullptr)
        return {std::string(path) + ": " + xml_texts::kConfigNoRoot};
    std::vector<std::string> found;
    for (const auto& [name, section] : Section::map)
        for (std::string& message : section->problems(&loaded)) found.push_back(std::move(message));
    return found;
}

namespace {

void xml_build_locked() {
    if (!document || document->FirstChildElement("filtrella") == nullptr) {
        document = std::make_unique<XMLDocument>();
        document->InsertEndChild(document->NewDeclaration());
        document->InsertEndChild(document->NewElement("filtrella"));
    }
    for (const auto& [name, section] : Section::map) section->save(document.get());
}

std::string document_text() {
    tinyxml2::XMLPrinter printer;
    document->Print(&printer);
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

/// Owns a descriptor for the length of a save.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/// Logs the failed call with errno's text and removes the temporary file; false.
bool save_failed(const char* call, const std::string& path, const std::string& temp) {
    int code = errno;
    putlog(LOG_ERRORS, xml_texts::kSaveFailed, call, code, std::strerror(code), "config_save",
           path.c_str());
    if (!temp.empty()) unlink(temp.c_str());
    return false;
}

/// Writes text to a new file beside path (mode 0600) and renames it over path, so a reader
/// never sees half a configuration and the file is never readable by others.
bool file_replace(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    Descriptor file;
    file.fd = mkostemp(temp.data(), O_CLOEXEC);
    if (file.fd < 0) return save_failed("mkostemp", path, "");
    if (fchmod(file.fd, 0600) != 0) return save_failed("fchmod", path, temp);
    if (!write_all(file.fd, text)) return save_failed("write", path, temp);
    if (fsync(file.fd) != 0) return save_failed("fsync", path, temp);
    if (close(file.fd) != 0) {
        file.fd = -1;
        return save_failed("close", path, temp);
    }
    file.fd = -1;
    if (rename(temp.c_str(), path.c_str()) != 0) return save_failed("rename", path, temp);
    return true;
}

}  // namespace

void config_xml_build() {
    std::lock_guard<std::mutex> lock(documentlock);
    xml_build_locked();
}

std::string config_xml_text() {
    std::lock_guard<std::mutex> lock(documentlock);
    xml_build_locked();
    return document_text();
}

bool config_save(const std::string& path) {
    std::lock_guard<std::mutex> lock(documentlock);
    xml_build_locked();
    return file_replace(path, document_text());
}
