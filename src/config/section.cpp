// Configuration sections: building a section from the schema, loading and saving it from the
// configuration document, its lock, the registry, items and the document cursor.
#include "config/section.h"

#include <strings.h>
#include <tinyxml2.h>

#include "config/regexp.h"
#include "config/section_texts.h"
#include "config/xml.h"
#include "logging/log.h"
#include "runtime/assert.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Written by section_register and erased by a section's destructor only while the entry still
// points at that section.
std::map<std::string, Section*> Section::map;
// Each Item construction, copies included, takes the next value with an atomic post-increment, so
// ids stay distinct even when items are built on several threads.
std::atomic<int64_t> Item::count{0};

namespace {

using SelectLists = std::map<std::string, StringSelectVector>;

// Only the word "true" in any case counts; null, "yes", "1" and every other text read as false.
bool is_true(const char* text) {
    return text != nullptr && strcasecmp(text, "true") == 0;
}

// Empty both when the child is absent and when it has no text, so a caller cannot tell the two
// apart; parent must not be null.
std::string child_text(const XMLElement* parent, const char* child) {
    const XMLElement* e = parent->FirstChildElement(child);
    return e && e->GetText() ? e->GetText() : "";
}

/// Reads a section's schema, keeping the first structural fault it meets. After a fault the
/// reader goes on with empty values, and the caller throws away what it read.
class SchemaReader {
public:
    bool failed() const { return fault_.has_value(); }
    // Dereferences the stored fault, so call it only after failed() has returned true.
    Failed<SchemaFault> fault() const { return *fault_; }

    void fail(SchemaFault kind, std::string detail) {
        // Later faults are dropped, so the message always names the earliest problem met.
        if (!fault_) fault_.emplace(kind, std::move(detail));
    }

    /// The text of a child that must exist and have text.
    std::string required_text(const XMLElement* parent, const char* child, SchemaFault kind,
                              const std::string& where) {
        const XMLElement* e = parent->FirstChildElement(child);
        // An element with empty text counts as missing, the same as no element at all.
        if (e == nullptr || e->GetText() == nullptr || *e->GetText() == '\0') {
            fail(kind, where + ": \"" + child + "\" is missing or empty");
            return "";
        }
        return e->GetText();
    }

    /// An optional flag child: the default when absent; when present it must have text.
    bool optional_flag(const XMLElement* parent, const char* child, bool fallback, SchemaFault kind,
                       const std::string& where) {
        const XMLElement* e = parent->FirstChildElement(child);
        // Absence is not a fault, but an element present with no text is; any text other than
        // "true" reads as false without a fault.
        if (e == nullptr) return fallback;
        if (e->GetText() == nullptr || *e->GetText() == '\0') {
            fail(kind, where + ": \"" + child + "\" is empty");
            return fallback;
        }
        return is_true(e->GetText());
    }

    // Only existence is checked; the text of such a child (for example "value") may be empty and
    // is read elsewhere with child_text.
    void require_child(const XMLElement* parent, const char* child, const std::string& where) {
        if (parent->FirstChildElement(child) == nullptr)
            fail(SchemaFault::Parse, where + ": \"" + child + "\" is missing");
    }

    SelectLists select_lists_read(const XMLElement* section, const std::string& where);
    Field field_read(const XMLElement* def, int position, const SelectLists& lists,
                     const std::string& where);
    FieldVector fields_read(const XMLElement* parent, const SelectLists& lists,
                            const std::string& where);

private:
    std::optional<Failed<SchemaFault>> fault_;
};

SelectLists SchemaReader::select_lists_read(const XMLElement* section, const std::string& where) {
    SelectLists lists;
    const XMLElement* select = section->FirstChildElement("select");
    if (select == nullptr) return lists;
    for (const XMLElement* list = select->FirstChildElement(); list;
         list = list->NextSiblingElement()) {
        // Each child of "select" is one list keyed by its element name; a repeated name appends to
        // the same list, because operator[] returns the existing entry.
        StringSelectVector& values = lists[list->Name()];
        std::string list_where = where + ", select list " + list->Name();
        for (const XMLElement* v = list->FirstChildElement(); v; v = v->NextSiblingElement()) {
            StringSelect s;
            s.value = v->Name();
            // Without a "comment" child the display text is the value's own name; a "comment"
            // child with no text is a fault.
            s.comment = v->FirstChildElement("comment")
                            ? required_text(v, "comment", SchemaFault::Section, list_where)
                            : s.value;
            s.selected = optional_flag(v, "value", false, SchemaFault::Section, list_where);
            s.desc = child_text(v, "desc");
            values.push_back(std::move(s));
        }
    }
    return lists;
}

Field SchemaReader::field_read(const XMLElement* def, int position, const SelectLists& lists,
                               const std::string& where) {
    // For example "section profiles, global, field 2 (port)", prefixed to every fault message of
    // this field.
    std::string field_where =
        where + ", field " + std::to_string(position) + " (" + def->Name() + ")";
    const char* n = def->Attribute("n");
    // Compared as strings, so n must spell the position exactly: n="02" at position 2 is a fault.
    if (n == nullptr || std::to_string(position) != n)
        fail(SchemaFault::Parse, field_where + ": attribute n is \"" + std::string(n ? n : "") +
                                     "\", not its position");
    std::string comment = required_text(def, "comment", SchemaFault::Parse, field_where);
    require_child(def, "value", field_where);
    std::string type_name = required_text(def, "type", SchemaFault::Parse, field_where);
    require_child(def, "desc", field_where);
    auto type = Field::type_get(type_name);
    // The remaining children are not read; the empty Field is discarded with everything else once
    // the fault is returned.
    if (!type) {
        fail(SchemaFault::TypeGet, field_where + ": unknown type " + type_name);
        return Field();
    }

    std::string value_text = child_text(def, "value");
    Field field;
    if (field_type_is_select(*type)) {
        // The value text names a select list; a name with no list gives an empty list and no
        // fault. The list is copied into the field.
        auto it = lists.find(value_text);
        StringSelectVector list = it == lists.end() ? StringSelectVector{} : it->second;
        // The limit of 32 matches kMaxSelectMany, one bit per value.
        if (*type == FieldType::STRING_SELECT_MANY && list.size() > Field::kMaxSelectMany)
            fail(SchemaFault::Parse,
                 field_where + ": select list " + value_text + " has more than 32 values");
        field = Field(def->Name(), *type, list);
    } else if (std::optional<Field> parsed = Field::with_default(def->Name(), *type, value_text)) {
        field = std::move(*parsed);
    } else {
        // The field stays default-constructed but still takes its labels below; the caller drops
        // it with the rest on seeing the fault.
        fail(SchemaFault::Parse,
             field_where + ": default \"" + value_text + "\" is not " + field_type_name(*type));
    }
    field.comment = std::move(comment);
    field.desc = child_text(def, "desc");
    field.optional = optional_flag(def, "optional", false, SchemaFault::Parse, field_where);
    field.enabled = optional_flag(def, "enabled", true, SchemaFault::Parse, field_where);
    return field;
}

FieldVector SchemaReader::fields_read(const XMLElement* parent, const SelectLists& lists,
                                      const std::string& where) {
    FieldVector fields;
    int position = 0;
    // Every child element is a field definition, numbered from 0 in order; reading stops at the
    // first fault, so later fields are never read.
    for (const XMLElement* def = parent->FirstChildElement(); def && !failed();
         def = def->NextSiblingElement())
        fields.push_back(field_read(def, position++, lists, where));
    return fields;
}

/// Fails with the flawed-file message when f cannot take the value cursor holds for it.
Result<void> field_check(const Field& f, const XmlElement& cursor) {
    // A copy is loaded so the section's own field never changes while only checking.
    Field probe = f;
    if (probe.load(cursor)) return {};
    // load leaves the probe's text unchanged on failure, so the raw text is read here for the
    // message error_log builds.
    probe.text = cursor.string_read(f.name);
    return Failed(probe.error_log(cursor));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and registry

Section::RwLock::RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The glibc writer-preferring kind; the attribute is only needed during init and is destroyed
    // right after.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

Section::RwLock::~RwLock() {
    pthread_rwlock_destroy(&lock_);
}

Section::Section(const std::string& section_name, int kind) : name(section_name), lock_kind(kind) {
    // This path needs the global schema document loaded before any section is constructed.
    FRELLA_ASSERT(sectionxml != nullptr);
    build(*sectionxml);
}

Section::Section(const XMLDocument& schema, const std::string& section_name, int kind)
    : name(section_name), lock_kind(kind) {
    build(schema);
}

void section_register(Section& section) {
    Section::map[section.name] = &section;
    // A slot is reserved only once, so registering the same section again keeps its slot;
    // republishing comes after the slot is known.
    if (section.settings_slot_ < 0) section.settings_slot_ = config_slot_reserve();
    section.settings_republish();
}

Section::~Section() {
    auto it = map.find(name);
    // The pointer check keeps a section replaced in the registry from erasing its replacement when
    // it is destroyed.
    if (it != map.end() && it->second == this) map.erase(it);
}

Result<SectionSchema, SchemaFault> section_schema_read(const XMLDocument& schema,
                                                       const std::string& name) {
    const XMLElement* top = schema.FirstChildElement("section");
    // The schema's root is "section", and each section is the child named after it.
    if (top == nullptr) return Failed(SchemaFault::Section, "no \"section\" element");
    const XMLElement* sx = top->FirstChildElement(name.c_str());
    std::string where = "section " + name;
    if (sx == nullptr) return Failed(SchemaFault::Section, where + " is missing");
    SchemaReader reader;
    SectionSchema read;
    read.comment = reader.required_text(sx, "comment", SchemaFault::Section, where);
    read.desc = reader.required_text(sx, "desc", SchemaFault::Section, where);
    read.enabled = reader.optional_flag(sx, "enabled", true, SchemaFault::Section, where);

    SelectLists lists = reader.select_lists_read(sx, where);
    const XMLElement* global = sx->FirstChildElement("global");
    if (global == nullptr) reader.fail(SchemaFault::Section, where + ": \"global\" is missing");
    // Returns here because fields_read below would dereference a null "global".
    if (reader.failed()) return reader.fault();
    read.globals = reader.fields_read(global, lists, where + ", global");

    std::map<std::string, FieldVector> layouts;
    // Templates are read before subsections so each subsection can copy its layout by name.
    if (const XMLElement* templates = sx->FirstChildElement("template"))
        for (const XMLElement* t = templates->FirstChildElement(); t; t = t->NextSiblingElement())
            layouts[t->Name()] = reader.fields_read(t, lists, where + ", template " + t->Name());

    if (const XMLElement* subs = sx->FirstChildElement("subsection")) {
        for (const XMLElement* s = subs->FirstChildElement(); s; s = s->NextSiblingElement()) {
            std::string sub_where = where + ", subsection " + s->Name();
            Subsection sub;
            sub.enabled = reader.optional_flag(s, "enabled", true, SchemaFault::Section, sub_where);
            sub.section = name;
            sub.name = s->Name();
            sub.comment = reader.required_text(s, "comment", SchemaFault::Section, sub_where);
            std::string layout =
                reader.required_text(s, "template", SchemaFault::Section, sub_where);
            sub.desc = reader.required_text(s, "desc", SchemaFault::Section, sub_where);
            auto it = layouts.find(layout);
            // A template name with no layout leaves the subsection without fields, and this is not
            // a fault.
            if (it != layouts.end()) sub.fields = it->second;
            read.subsections.push_back(std::move(sub));
        }
    }
    // Faults met in templates and subsections, which do not stop their loops, are reported here.
    if (reader.failed()) return reader.fault();
    return read;
}

void Section::build(const XMLDocument& schema) {
    putlog(LOG_DEBUG, section_texts::kValidating, name.c_str());
    Result<SectionSchema, SchemaFault> read = section_schema_read(schema, name);
    // Fields are moved into the section only when the whole schema read; a fault logs and takes
    // the assertion path first.
    if (!read) {
        putlog(LOG_ERRORS, section_texts::kSchemaFault, read.message().c_str());
        assert_fail(__FILE__, __LINE__, __func__);
    }
    comment = std::move(read->comment);
    desc = std::move(read->desc);
    enabled = read->enabled;
    globals = std::move(read->globals);
    subsections = std::move(read->subsections);
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

std::vector<std::string> Section::problems(const XMLDocument* document) const {
    // The read lock is held for the whole check, so a concurrent load cannot change the fields
    // mid-scan.
    SectionLock lock(*this, SectionLock::Read);
    std::vector<std::string> found;
    XmlElement cursor(document, name);
    // A document without this section's element yields no problems.
    if (!cursor.full()) return found;
    for (const auto& field : globals)
        if (Result<void> checked = field_check(field, cursor); !checked)
            found.push_back(checked.message());
    for (const auto& sub : subsections) {
        // Each element named after the subsection is one item, checked against the subsection's
        // layout.
        for (XmlElement item(document, name, sub.name); item.full(); item.next())
            for (const auto& field : sub.fields)
                if (Result<void> checked = field_check(field, item); !checked)
                    found.push_back(checked.message());
    }
    return found;
}

Result<void> Section::validate(const XMLDocument* document) const {
    std::vector<std::string> found = problems(document);
    if (found.empty()) return {};
    // Only the first message is returned; problems() gives them all.
    return Failed(std::move(found.front()));
}

SectionLoad Section::load(const XMLDocument* document, int clear) {
    // Absent is decided first, so a missing element is never reported as Invalid; validate takes
    // and releases the read lock before the write lock below, so the same lock is never held
    // twice.
    if (section_select(document, name) == nullptr) return SectionLoad::Absent;
    if (!validate(document)) return SectionLoad::Invalid;
    SectionLock lock(*this, SectionLock::Write);
    load_locked(document, clear);
    return SectionLoad::Loaded;
}

// Runs with the write lock held by load().
void Section::load_locked(const XMLDocument* document, int clear) {
    XmlElement cursor(document, name);
    for (auto& field : globals) {
        // validate() has refused every document with a value a field cannot take before the
        // lock was taken.
        (void)field.load(cursor);
    }
    for (auto& sub : subsections) {
        // With clear zero the loaded items are appended to the existing ones, so loading the same
        // document twice doubles them.
        if (clear) sub.items.clear();
        for (XmlElement item(document, name, sub.name); item.full(); item.next())
            sub.items.emplace_back(sub, &item);
    }
    // Derived state is rebuilt while the write lock is still held.
    update();
}

void Section::save(XMLDocument* document) const {
    SectionLock lock(*this, SectionLock::Read);
    XMLElement* root = document ? document->FirstChildElement("filtrella") : nullptr;
    // The root "filtrella" must already exist; only the section element is created when missing.
    FRELLA_ASSERT(root != nullptr);
    XMLElement* element = root->FirstChildElement(name.c_str());
    if (element == nullptr) element = root->InsertNewChildElement(name.c_str());
    // Old children are removed so the section is rewritten whole: globals first, then each item as
    // an element named after its subsection, in subsection order.
    element->DeleteChildren();
    globals.save(element);
    for (const auto& sub : subsections)
        for (const auto& item : sub.items)
            item.fields.save(element->InsertNewChildElement(sub.name.c_str()));
}

// ---------------------------------------------------------------------------------------------
// Locks and accessors

void Section::read_lock() const {
    // Lock kind 1 uses one plain mutex for reads and writes alike, so readers exclude each other;
    // every other kind uses the reader/writer lock.
    if (lock_kind == 1)
        mutex_.lock();
    else
        pthread_rwlock_rdlock(rwlock_.get());
}

void Section::write_lock() const {
    if (lock_kind == 1)
        mutex_.lock();
    else
        pthread_rwlock_wrlock(rwlock_.get());
}

void Section::unlock() const {
    if (lock_kind == 1)
        mutex_.unlock();
    else
        pthread_rwlock_unlock(rwlock_.get());
}

void Section::mutex_lock() const {
    FRELLA_ASSERT(lock_kind == 1);
    mutex_.lock();
}

// The caller must already hold the mutex; adopt_lock wraps it without locking, wait releases and
// retakes it, and release() stops the unique_lock from unlocking, so the caller still holds it on
// return.
void Section::cond_wait(std::condition_variable& cond) const {
    FRELLA_ASSERT(lock_kind == 1);
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    cond.wait(held);
    held.release();
}

bool Section::is_enabled() const {
    return atomic_read(&enabled);
}

std::string Section::name_get() const {
    SectionLock lock(*this, SectionLock::Read);
    return name;
}

std::string Section::comment_get() const {
    SectionLock lock(*this, SectionLock::Read);
    return comment;
}

// Takes no lock and returns the first subsection of that name.
Subsection* Section::subsection_get(std::string_view subsection_name) {
    for (auto& sub : subsections)
        if (sub.name == subsection_name) return &sub;
    return nullptr;
}

// Takes no lock; ids are unique across all items, so the first hit is the only one.
Item* Section::item_find(int64_t id) {
    for (auto& sub : subsections)
        for (auto& item : sub.items)
            if (item.id_get() == id) return &item;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Items

bool field_is_password(const Field& field) {
    constexpr std::string_view kPassword = "password";
    // Substring search in any case: "SmtpPassword" matches at i = 4. Names shorter than 8
    // characters never enter the loop and never match.
    for (size_t i = 0; i + kPassword.size() <= field.name.size(); ++i)
        if (strncasecmp(field.name.c_str() + i, kPassword.data(), kPassword.size()) == 0)
            return true;
    return false;
}

Item::Item(const Subsection& sub, const XmlElement* cursor)
    : section(sub.section), subsection(sub.name), fields(sub.fields), id_(count++) {
    // Without a cursor the item keeps the layout's defaults.
    if (cursor == nullptr) return;
    // A value that violates its type keeps the layout's default.
    for (auto& field : fields) (void)field.load(*cursor);
}

Item::Item(const Item& other)
    : section(other.section), subsection(other.subsection), fields(other.fields), id_(count++) {}

// Both patterns must hit the same field; a null pattern passes its test. With both null, any item
// with at least one field matches and an item without fields never does.
bool Item::match(const Regex* name_pattern, const Regex* value_pattern) const {
    for (const auto& field : fields) {
        if (name_pattern && !name_pattern->search(field.name)) continue;
        if (value_pattern && (field_is_password(field) || !value_pattern->search(field.text)))
            continue;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Document cursor

XMLElement* section_select(const XMLDocument* document, const std::string& section) {
    // A null document, or one whose root is not "filtrella", gives null rather than an assertion.
    const XMLElement* root = document ? document->FirstChildElement("filtrella") : nullptr;
    // A document of another kind holds no element for any section; it comes from outside, so
    // it is refused like a missing element, never taken for a broken invariant.
    const XMLElement* element = root ? root->FirstChildElement(section.c_str()) : nullptr;
    return const_cast<XMLElement*>(element);
}

XmlElement::XmlElement(const XMLDocument* document, const std::string& section)
    : section_(section), node_(section_select(document, section)) {}

XmlElement::XmlElement(const XMLDocument* document, const std::string& section,
                       const std::string& element)
    : section_(section), element_(element) {
    const XMLElement* parent = section_select(document, section);
    // An absent section element leaves the cursor empty, so loops over items simply run zero
    // times.
    node_ = parent ? parent->FirstChildElement(element.c_str()) : nullptr;
}

bool XmlElement::next() {
    // Only siblings with the same name are visited, so the items of one subsection are found even
    // when interleaved with another's; an empty cursor stays empty.
    if (node_) node_ = node_->NextSiblingElement(element_.c_str());
    return full();
}

bool XmlElement::has_child(const std::string& child_name) const {
    // An empty cursor has no children.
    return node_ != nullptr && node_->FirstChildElement(child_name.c_str()) != nullptr;
}

std::string XmlElement::string_read(const std::string& child_name) const {
    if (node_ == nullptr) return "";
    return child_text(node_, child_name.c_str());
}

std::optional<bool> XmlElement::check_active(const std::string& child_name) const {
    const XMLElement* child = node_ ? node_->FirstChildElement(child_name.c_str()) : nullptr;
    if (child == nullptr) return std::nullopt;
    const char* active = child->Attribute("active");
    // An absent attribute counts as active: active="TRUE" gives true, active="no" gives none.
    if (active == nullptr || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    return std::nullopt;
}
