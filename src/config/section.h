// Configuration sections: the schema-driven framework every configurable subsystem derives from,
// and the value types its fields hold.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/regexp.h"
#include "config/snapshot.h"
#include "runtime/result.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

/// One formatted message for the web interface (at most 8,095 characters).
class InterfaceError {
public:
    explicit InterfaceError(std::string message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// ---------------------------------------------------------------------------------------------
// Value types

/// Ordered list of strings; lists in configuration are short and scanned linearly.
class StringList {
public:
    StringList() = default;
    /// Empty list, then parse(text, separator).
    StringList(std::string_view text, char separator);

    /// Appends the pieces of text split at separator; nothing is trimmed, a trailing separator
    /// adds no piece, an empty text adds nothing.
    void parse(std::string_view text, char separator);
    /// False for the empty string; otherwise whether some element equals s exactly.
    bool has(std::string_view s) const;
    /// Logs "<label> Profile: <s>" at the profiles level.
    static void show_p(const char* label, std::string_view s);

    void push_back(std::string s) { items_.push_back(std::move(s)); }
    /// Removes every element equal to s; returns how many were removed.
    int64_t remove(std::string_view s);
    /// The elements joined with separator.
    std::string join(std::string_view separator) const;
    void clear() { items_.clear(); }

    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    const std::string& operator[](size_t i) const { return items_[i]; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    bool operator==(const StringList&) const = default;

private:
    std::vector<std::string> items_;
};

/// A StringList of exactly two strings.
class Couple : public StringList {
public:
    /// The pair text holds as exactly two comma-separated pieces; none otherwise.
    static std::optional<Couple> parse(std::string_view text);
    const std::string& first() const { return (*this)[0]; }
    const std::string& second() const { return (*this)[1]; }
};

/// An IPv6 address as its 16 bytes in network order (they compare as the numbers do).
using Ipv6Bytes = std::array<uint8_t, 16>;

/// Inclusive range of IPv4 addresses held as big-endian integers, or of IPv6 addresses. A
/// range holds addresses of its own family only: an IPv6 client never falls into an IPv4 range.
struct IpRange {
    /// Parses "a.b.c.d", "from-to", "-to", "from-" or "" (every IPv4 address); IPv6 text
    /// ("::1", "fd00::1-fd00::ff", "fd00::/8") makes an IPv6 range. None for anything else.
    static std::optional<IpRange> parse(std::string_view text);
    /// Whether address lies in the range; false when address is no IPv4 or IPv6 address.
    bool has(std::string_view address) const;
    bool has(uint32_t address) const { return !v6 && from <= address && address <= to; }
    bool has(const Ipv6Bytes& address) const { return v6 && from6 <= address && address <= to6; }

    std::string from_text;
    uint32_t from = 0;
    std::string to_text;
    uint32_t to = 0;
    bool v6 = false;
    Ipv6Bytes from6{};
    Ipv6Bytes to6{};
};

/// The IPv6 address of text ("::1" or "[::1]"); none for anything else. An IPv4-mapped address
/// (::ffff:a.b.c.d) is none too: it is the IPv4 address, which address_to_int reads.
std::optional<Ipv6Bytes> address_to_ipv6(std::string_view text);

/// Comma-separated IpRange pieces, with the text they came from.
class IpRangeList {
public:
    /// Replaces the list with the ranges of text: true when every piece is a range, false
    /// (the list unchanged) otherwise.
    [[nodiscard]] bool parse(std::string_view text);
    /// True for an empty list, else when some range holds address. An address that is
    /// neither IPv4 nor IPv6 text matches nothing: callers on the request path never see an
    /// exception.
    bool has(std::string_view address) const;
    /// Whether some range holds address; an empty list holds nothing.
    bool contains(std::string_view address) const;

    bool empty() const { return ranges_.empty(); }
    const std::vector<IpRange>& ranges() const { return ranges_; }
    const std::string& text() const { return text_; }

private:
    std::vector<IpRange> ranges_;
    std::string text_;
};

/// Inclusive range of TCP ports, each 1 to 65535.
struct PortRange {
    /// Parses "port" or "from-to"; none for anything else.
    static std::optional<PortRange> parse(std::string_view text);
    int from = 0;
    int to = 0;
};

/// Comma-separated PortRange pieces.
class PortRangeList {
public:
    /// Replaces the list with the ranges of text: true when every piece is a range, false
    /// (the list unchanged) otherwise.
    [[nodiscard]] bool parse(std::string_view text);
    /// True for an empty list, else when some range holds port.
    bool has(int64_t port) const;
    bool empty() const { return ranges_.empty(); }
    const std::vector<PortRange>& ranges() const { return ranges_; }

private:
    std::vector<PortRange> ranges_;
};

/// One value of a select list.
struct StringSelect {
    std::string value;
    std::string comment;  ///< display text
    std::string desc;
    bool selected = false;
};

/// Ordered select list.
class StringSelectVector : public std::vector<StringSelect> {
public:
    /// Index of the first value equal to s ignoring case; none when there is none.
    std::optional<int> case_indexof(std::string_view s) const;
    /// Clears every selected flag.
    void reset();
};

// The parsers of numbers and addresses give none for text they refuse.

/// Decimal integer as strtol reads it (leading blanks and a sign allowed); empty gives 0.
/// Leftover characters and values outside the 32-bit range are refused.
std::optional<int32_t> string_to_int(std::string_view text);
/// Unsigned decimal integer; empty gives 0. Signs, leftovers and values past 2^32-1 are refused.
std::optional<uint32_t> string_to_uint(std::string_view text);
/// Decimal floating-point number as strtod reads it; empty gives 0. Overflow is refused.
std::optional<double> string_to_double(std::string_view text);
/// Size with an optional unit (k, kb, kbit, m, ..., g, ...); a result past 2^32-1 is refused.
std::optional<uint32_t> string_to_filesize(std::string_view text);
/// The 64-bit size; a result past 2^63-1 is refused.
std::optional<uint64_t> string_to_longfilesize(std::string_view text);
/// Dotted IPv4 text to a big-endian integer.
std::optional<uint32_t> address_to_int(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Fields

/// Field types; the numbers are internal and never written to a file.
enum class FieldType {
    INT = 0,
    UINT = 1,
    BOOL = 2,
    STRING = 3,
    STRING_SELECT_ONE = 4,
    STRING_SELECT_MANY = 5,
    STRING_LIST = 6,
    IP_RANGE_LIST = 7,
    PORT_RANGE_LIST = 8,
    STRING_RANGE = 10,
    INT_RANGE = 11,
    FILE_SIZE = 12,
    MULTILINE_STRING = 13,
    LONG_FILE_SIZE = 14,
    DOUBLE = 15,
};

/// The schema's name of a type ("INT", ...).
const char* field_type_name(FieldType type);
/// Whether type takes its "value" text as a select-list name.
bool field_type_is_select(FieldType type);

class XmlElement;

/// One typed value of a section's globals or of an item.
class Field {
public:
    /// Select lists hold at most this many values for STRING_SELECT_MANY (one bit each).
    static constexpr size_t kMaxSelectMany = 32;

    Field() = default;
    /// A field from its schema default text (non-select types); none when the default does not
    /// parse.
    static std::optional<Field> with_default(std::string name, FieldType type,
                                             std::string default_text);
    /// A select field from its schema list (STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_RANGE).
    Field(std::string name, FieldType type, const StringSelectVector& list);

    /// Loads text (and "active") from the cursor's element and parses it: false when the text
    /// violates the type, leaving the field unchanged. A field without an element keeps its
    /// value (true), so a file written before a setting existed still loads.
    [[nodiscard]] bool load(const XmlElement& cursor);
    /// Appends <name active="...">text</name> to element.
    void save(tinyxml2::XMLElement* element) const;
    /// Sets text and parses it (the editor's path): false, the field as it was, when the text
    /// violates the type.
    [[nodiscard]] bool text_set(std::string_view new_text);
    /// The "must be" phrase of the type.
    std::string nature() const;
    /// The select list's values joined with ",".
    std::string possible_values() const;
    /// The flawed-file message for this field read through cursor; also logged at errors level.
    std::string error_log(const XmlElement& cursor) const;
    /// "<label> must be <nature>", the editor's message.
    std::string must_be_message() const;
    /// The type of a schema type name; nullopt for an unknown name.
    static std::optional<FieldType> type_get(std::string_view type_name);

    bool enabled = true;
    std::string name;
    FieldType type = FieldType::STRING;
    std::string comment;  ///< label
    std::string desc;
    bool optional = false;
    bool active = false;  ///< meaningful only for optional fields
    int width = 0;
    int min = 0, max = 0;  ///< INT_RANGE bounds

    std::string text;  ///< the value exactly as written
    int32_t value = 0;
    int32_t value2 = 0;
    uint32_t uvalue = 0;
    uint64_t lvalue = 0;
    double dvalue = 0.0;
    StringList strings;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector selection;
    StringSelectVector choices;

private:
    /// Parses text into the typed slots of a loaded value; false when it violates the type.
    bool parse_loaded();
    /// Sets the width of the type and parses the schema default in text; false when it does not
    /// parse.
    bool default_parse();
};

/// Whether a field holds a secret (its name contains "password", any case): shown masked and
/// never looked into by a search.
bool field_is_password(const Field& field);

/// Ordered fields; position i is field number i.
class FieldVector : public std::vector<Field> {
public:
    /// Saves each field in order under element.
    void save(tinyxml2::XMLElement* element) const;
};

// ---------------------------------------------------------------------------------------------
// Items and subsections

class Subsection;

/// One configured entry. Every construction, copies included, takes a new id.
class Item {
public:
    /// An item of subsection, with its layout's defaults; with a cursor, loaded from it.
    Item(const Subsection& subsection, const XmlElement* cursor);
    Item(const Item& other);
    Item& operator=(const Item&) = delete;

    int64_t id_get() const { return id_; }
    /// True when some field's name matches name_pattern (or it is null) and, on the same field,
    /// the text matches value_pattern (or it is null). A value pattern never looks at a password:
    /// whether an item is listed would tell, one character at a time, what the password is.
    bool match(const Regex* name_pattern, const Regex* value_pattern) const;

    /// Process-wide id counter, shared by all sections.
    static std::atomic<int64_t> count;

    std::string section;
    std::string subsection;
    FieldVector fields;

private:
    int64_t id_;
};

/// An ordered list of items sharing one layout.
class Subsection {
public:
    bool enabled = true;
    std::string section;
    std::string name;  ///< also the element name of its items
    std::string comment;
    std::string desc;
    std::list<Item> items;
    FieldVector fields;  ///< the layout, with defaults
};

// ---------------------------------------------------------------------------------------------
// Configuration document cursor

/// The section element of a configuration document: root "filtrella", then its first child
/// named after the section. Null when the document holds no such element.
tinyxml2::XMLElement* section_select(const tinyxml2::XMLDocument* document,
                                     const std::string& section);

/// Cursor over the elements of one section in a configuration document.
class XmlElement {
public:
    /// On the section element itself (empty when it is absent).
    XmlElement(const tinyxml2::XMLDocument* document, const std::string& section);
    /// On the section element's first child named element (empty when either is absent).
    XmlElement(const tinyxml2::XMLDocument* document, const std::string& section,
               const std::string& element);

    bool full() const { return node_ != nullptr; }
    /// Moves to the next sibling of the same name; returns full().
    bool next();
    /// Whether the current element has a child named name.
    bool has_child(const std::string& name) const;
    /// Text of the current element's first child named name; empty when absent.
    std::string string_read(const std::string& name) const;
    /// The "active" attribute of child name: absent or "true" gives true, "false" false (any
    /// case); anything else, or no such child, gives none.
    std::optional<bool> check_active(const std::string& name) const;
    const std::string& section_get() const { return section_; }
    const std::string& element_get() const { return element_; }

private:
    std::string section_;
    std::string element_;  ///< empty for globals
    const tinyxml2::XMLElement* node_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Sections

/// Which part of the schema a structural fault lies in: the section's own elements, a field's
/// definition, or a field's type name.
enum class SchemaFault { Section, Parse, TypeGet };

/// What the schema says of one section.
struct SectionSchema {
    std::string comment;
    std::string desc;
    bool enabled = true;
    FieldVector globals;
    std::vector<Subsection> subsections;
};

/// Reads section name from a schema document; a structural fault fails with a description
/// naming the section and field.
Result<SectionSchema, SchemaFault> section_schema_read(const tinyxml2::XMLDocument& schema,
                                                       const std::string& name);

/// How Section::load ended.
enum class SectionLoad {
    Loaded,
    Absent,   ///< the document has no element for the section; nothing changed
    Invalid,  ///< a value violates its type (validate tells which); nothing changed
};

/// Base of every section class: one process-wide instance each, never destroyed while running.
class Section {
public:
    /// Builds the section named name from `sectionxml`; the root enters it in the registry
    /// (`section_register`). A schema fault logs its description and takes the assertion path.
    Section(const std::string& name, int lock_kind);
    /// Builds from the given schema document (the tests' path); a fault as above.
    Section(const tinyxml2::XMLDocument& schema, const std::string& name, int lock_kind);
    virtual ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    /// Rebuilds the derived typed state from the items; called with the write lock held. A
    /// section with a settings snapshot builds a new one here and publishes it.
    virtual void update() = 0;

    /// The section's slot in the configuration set; -1 until the section is registered.
    int settings_slot() const { return settings_slot_; }

    /// Fills the section from a document; anything but Loaded changes nothing.
    SectionLoad load(const tinyxml2::XMLDocument* document, int clear);
    /// Checks every value the section would load from document; fails with the flawed-file
    /// message of the first violation. A missing section element is not a fault.
    Result<void> validate(const tinyxml2::XMLDocument* document) const;
    /// The flawed-file message of every value in document this section cannot take, in order.
    std::vector<std::string> problems(const tinyxml2::XMLDocument* document) const;
    /// Writes the section into document (created under the root when missing).
    void save(tinyxml2::XMLDocument* document) const;

    void read_lock() const;
    void write_lock() const;
    void unlock() const;
    /// Only for lock kind 1; other kinds take the assertion path.
    void mutex_lock() const;
    void cond_wait(std::condition_variable& cond) const;

    /// *p read under the read lock.
    template <typename T>
    T atomic_read(const T* p) const {
        read_lock();
        T v = *p;
        unlock();
        return v;
    }

    bool is_enabled() const;
    std::string name_get() const;
    std::string comment_get() const;
    Subsection* subsection_get(std::string_view subsection_name);
    /// The stored item with that id, searched through all subsections; null when none.
    Item* item_find(int64_t id);

    /// Registry of sections by name, ordered by name. Filled at start-up before any worker runs.
    static std::map<std::string, Section*> map;

    std::string name;
    std::string comment;
    std::string desc;
    bool enabled = true;
    int lock_kind = 0;
    FieldVector globals;
    std::vector<Subsection> subsections;

protected:
    /// Puts the section's current settings into the configuration set (at registration).
    virtual void settings_republish() {}

private:
    friend void section_register(Section& section);

    /// Takes what the schema says of the section; a fault logs its description and takes the
    /// assertion path.
    void build(const tinyxml2::XMLDocument& schema);
    void load_locked(const tinyxml2::XMLDocument* document, int clear);

    /// Reader/writer lock that prefers writers, so a steady stream of request threads cannot
    /// starve a load or an edit.
    class RwLock {
    public:
        RwLock();
        ~RwLock();
        RwLock(const RwLock&) = delete;
        RwLock& operator=(const RwLock&) = delete;
        pthread_rwlock_t* get() { return &lock_; }

    private:
        pthread_rwlock_t lock_;
    };

    mutable RwLock rwlock_;
    mutable std::mutex mutex_;
    int settings_slot_ = -1;
};

/// A section whose settings are an immutable snapshot of type T. update() builds a new T from
/// the items and publishes it whole; readers take the current snapshot without the section's
/// lock and keep it while they use it. Running state (pools, caches, counters) is not part of T.
template <class T>
class SettingsSection : public Section {
public:
    using Section::Section;
    using Settings = T;

    /// The current snapshot, for readers off the request path; it stays valid while held.
    std::shared_ptr<const T> settings() const { return snapshot_.get(); }
    /// The settings in pinned (a request's configuration set) when it holds this section's
    /// slot; otherwise the current snapshot.
    SettingsView<T> settings(const ConfigSet* pinned) const {
        if (pinned != nullptr)
            if (const void* held = pinned->slot(settings_slot()))
                return SettingsView<T>(static_cast<const T*>(held));
        return SettingsView<T>(snapshot_.get());
    }

protected:
    /// Makes next the section's settings, and its slot's in the configuration set. Callers
    /// publish from the constructor (the defaults) and from update().
    void publish(std::shared_ptr<const T> next) {
        snapshot_.publish(next);
        config_publish(settings_slot(), std::move(next));
    }

private:
    void settings_republish() override { config_publish(settings_slot(), snapshot_.get()); }

    Snapshot<T> snapshot_;
};

/// Holds a section's read or write lock for a scope.
class SectionLock {
public:
    enum Kind { Read, Write };
    SectionLock(const Section& section, Kind kind) : section_(section) {
        if (kind == Read)
            section.read_lock();
        else
            section.write_lock();
    }
    ~SectionLock() { section_.unlock(); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    const Section& section_;
};

/// One row of a section's expected field layout: position, name, type. Each section module
/// keeps its tables; a test holds them against etc/section.xml.
struct FieldSpec {
    int position;
    const char* name;
    FieldType type;
};

// ---------------------------------------------------------------------------------------------
// Variable substitution

class Filebuf;

/// Substitutes "@NAME@" in buffer, in place, with the value of NAME in variables ("@@" gives
/// one "@"; a name has at most 62 characters; an unset or empty name gives nothing). With
/// html_escape the values are HTML-escaped, for bodies that a browser renders as HTML.
/// Enters a section in the registry (Section::map), replacing one of the same name. The
/// composition root registers every section it creates; constructors register nothing.
void section_register(Section& section);
/// The registered section of that name, as its class; nullptr when there is none (or it is of
/// another class). For pages and tools that show a section; modules get theirs from the root.
template <class T>
T* section_get(const std::string& name) {
    auto it = Section::map.find(name);
    return it == Section::map.end() ? nullptr : dynamic_cast<T*>(it->second);
}

void variables_parse(const std::map<std::string, std::string>& variables, Filebuf& buffer,
                     bool html_escape = false);
/// The same with values from a lookup (VariableLookup, config/regexp.h; none: unset).
void variables_parse(const VariableLookup& lookup, Filebuf& buffer, bool html_escape = false);
