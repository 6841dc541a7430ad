// Configuration fields: building a field from its schema default, loading, checking and saving
// its value, and the phrases that name what a value must be.
#include <strings.h>
#include <tinyxml2.h>

#include <array>
#include <cstdio>

#include "config/section.h"
#include "config/section_texts.h"
#include "logging/log.h"

namespace {

// Pairs a field type with the spelling used for it in schema text.
struct TypeName {
    FieldType type;
    const char* name;
};

// Serves lookups in both directions, name from type and type from name, each by a linear scan, so
// a type left out of the table has no name and cannot be parsed from text.
constexpr std::array<TypeName, 15> kTypeNames{{
    {FieldType::INT, "INT"},
    {FieldType::UINT, "UINT"},
    {FieldType::BOOL, "BOOL"},
    {FieldType::STRING, "STRING"},
    {FieldType::STRING_SELECT_ONE, "STRING_SELECT_ONE"},
    {FieldType::STRING_SELECT_MANY, "STRING_SELECT_MANY"},
    {FieldType::STRING_LIST, "STRING_LIST"},
    {FieldType::IP_RANGE_LIST, "IP_RANGE_LIST"},
    {FieldType::PORT_RANGE_LIST, "PORT_RANGE_LIST"},
    {FieldType::STRING_RANGE, "STRING_RANGE"},
    {FieldType::INT_RANGE, "INT_RANGE"},
    {FieldType::FILE_SIZE, "FILE_SIZE"},
    {FieldType::MULTILINE_STRING, "MULTILINE_STRING"},
    {FieldType::LONG_FILE_SIZE, "LONG_FILE_SIZE"},
    {FieldType::DOUBLE, "DOUBLE"},
}};

/// Whether name is a value of the select list (exact comparison).
bool has_choice(const StringSelectVector& list, std::string_view name) {
    for (const StringSelect& choice : list)
        if (choice.value == name) return true;
    return false;
}

// Case-insensitive equality; sizes are compared first, so strncasecmp only runs on equal lengths
// and never reads past the shorter view, and "True" matches "true".
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Returns an empty string for a type that has no entry in kTypeNames.
const char* field_type_name(FieldType type) {
    for (const auto& t : kTypeNames)
        if (t.type == type) return t.name;
    return "";
}

// These three types carry a selection list, which the list constructor fills in and parse_loaded
// checks names against.
bool field_type_is_select(FieldType type) {
    return type == FieldType::STRING_SELECT_ONE || type == FieldType::STRING_SELECT_MANY ||
           type == FieldType::STRING_RANGE;
}

// The match is exact and case-sensitive, so "int" gives nullopt while "INT" gives FieldType::INT.
std::optional<FieldType> Field::type_get(std::string_view type_name) {
    for (const auto& t : kTypeNames)
        if (type_name == t.name) return t.type;
    return std::nullopt;
}

// The default text becomes the field's current text, and a default that default_parse rejects
// yields no field at all.
std::optional<Field> Field::with_default(std::string field_name, FieldType field_type,
                                         std::string default_text) {
    Field field;
    field.name = std::move(field_name);
    field.type = field_type;
    field.text = std::move(default_text);
    if (!field.default_parse()) return std::nullopt;
    return field;
}

// Sets the display width first, then reads the default text into the typed value, with BOOL and
// INT_RANGE handled differently from loaded text.
bool Field::default_parse() {
    switch (type) {
        case FieldType::STRING:
        case FieldType::STRING_LIST:
        case FieldType::IP_RANGE_LIST:
        case FieldType::PORT_RANGE_LIST:
            // Free text and list types get a width of 80; every other type gets 20.
            width = 80;
            break;
        default:
            width = 20;
    }
    switch (type) {
        case FieldType::BOOL:
            // Unlike parse_loaded, a default accepts any letter case and never fails, so "True"
            // gives 1 and any text other than "true" gives 0.
            value = iequals(text, "true") ? 1 : 0;
            break;
        // For INT_RANGE the default sets the allowed bounds, not a value, and parse_loaded later
        // checks loaded pairs against them; a default whose parts are 1 and 10 gives min=1,
        // max=10.
        case FieldType::INT_RANGE: {
            std::optional<Couple> bounds = Couple::parse(text);
            if (!bounds) return false;
            std::optional<int32_t> low = string_to_int(bounds->first());
            std::optional<int32_t> high = string_to_int(bounds->second());
            if (!low || !high) return false;
            min = *low;
            max = *high;
            break;
        }
        default:
            // Defaults of every other type are parsed like a loaded value, so a list or number
            // shown as the default is also the default in force.
            return parse_loaded();
    }
    return true;
}

// Builds a select-type field from its list; selection and choices both start from the same list,
// and the flags already set in it give the default.
Field::Field(std::string field_name, FieldType field_type, const StringSelectVector& list)
    : name(std::move(field_name)), type(field_type), selection(list), choices(list) {
    StringList chosen;
    for (size_t i = 0; i < selection.size(); ++i) {
        if (!selection[i].selected) continue;
        chosen.push_back(selection[i].value);
        // Bit i marks index i as selected, so with indices 0 and 2 selected value is 5; a selected
        // index at or past kMaxSelectMany still goes into text but sets no bit.
        if (type == FieldType::STRING_SELECT_MANY && i < kMaxSelectMany)
            value |= static_cast<int32_t>(1U << i);
    }
    // Only the first selected entry counts for a single choice, and value becomes its index in
    // choices.
    if (type == FieldType::STRING_SELECT_ONE && !chosen.empty()) {
        // The chosen values come from the list itself, so each one has its index.
        text = chosen[0];
        value = choices.case_indexof(text).value_or(0);
    } else if (type == FieldType::STRING_SELECT_MANY) {
        text = chosen.join(",");
        strings = chosen;
    } else if (type == FieldType::STRING_RANGE && !selection.empty()) {
        // Without two default selections the default is the whole list, so that a field saved
        // before it was ever set still loads.
        if (chosen.size() != 2) {
            chosen.clear();
            chosen.push_back(selection.front().value);
            chosen.push_back(selection.back().value);
        }
        text = chosen.join(",");
        // The first name is looked up in selection and the second in choices, the same split
        // parse_loaded uses.
        value = selection.case_indexof(chosen[0]).value_or(0);
        value2 = choices.case_indexof(chosen[1]).value_or(0);
    }
}

namespace {

/// Stores a parsed value in slot; false when there is none.
template <typename T, typename Slot>
bool store(const std::optional<T>& parsed, Slot& slot) {
    // An empty parse leaves slot unchanged.
    if (!parsed) return false;
    slot = *parsed;
    return true;
}

}  // namespace

// Parses text into the slot that matches the type; it may change some members before it fails, so
// load and text_set run it on a copy and keep the result only on success.
bool Field::parse_loaded() {
    switch (type) {
        case FieldType::INT:
            return store(string_to_int(text), value);
        case FieldType::UINT:
            return store(string_to_uint(text), uvalue);
        case FieldType::DOUBLE:
            return store(string_to_double(text), dvalue);
        case FieldType::BOOL:
            // Loaded booleans accept only these four spellings, so "True" is rejected here even
            // though it is accepted as a default.
            if (text == "true" || text == "TRUE")
                value = 1;
            else if (text == "false" || text == "FALSE")
                value = 0;
            else
                return false;
            return true;
        case FieldType::STRING:
        case FieldType::MULTILINE_STRING:
            return true;
        case FieldType::STRING_SELECT_ONE:
            // A name the list does not hold would select nothing and be dropped without a word.
            if (!text.empty() && !has_choice(selection, text)) return false;
            for (size_t i = 0; i < selection.size(); ++i) {
                selection[i].selected = selection[i].value == text;
                if (selection[i].selected) value = static_cast<int32_t>(i);
            }
            return true;
        case FieldType::STRING_SELECT_MANY: {
            // Names are split on commas, and empty names between commas are skipped by the check.
            StringList names(text, ',');
            for (const std::string& n : names)
                if (!n.empty() && !has_choice(selection, n)) return false;
            strings = std::move(names);
            value = 0;
            // value is rebuilt from zero each time; with the list a,b,c and text "b,c", value
            // becomes 6.
            for (size_t i = 0; i < selection.size() && i < kMaxSelectMany; ++i) {
                selection[i].selected = strings.has(selection[i].value);
                if (selection[i].selected) value |= static_cast<int32_t>(1U << i);
            }
            return true;
        }
        case FieldType::STRING_LIST:
            strings = StringList(text, ',');
            return true;
        case FieldType::IP_RANGE_LIST:
            return ip_ranges.parse(text);
        case FieldType::PORT_RANGE_LIST:
            return port_ranges.parse(text);
        case FieldType::STRING_RANGE: {
            std::optional<Couple> pair = Couple::parse(text);
            if (!pair) return false;
            // Each name must be present in its own list, otherwise the whole pair is rejected.
            std::optional<int> first = selection.case_indexof(pair->first());
            std::optional<int> second = choices.case_indexof(pair->second());
            if (!first || !second) return false;
            value = *first;
            value2 = *second;
            return true;
        }
        case FieldType::INT_RANGE: {
            std::optional<Couple> pair = Couple::parse(text);
            if (!pair) return false;
            std::optional<int32_t> a = string_to_int(pair->first());
            std::optional<int32_t> b = string_to_int(pair->second());
            // Both numbers must lie within [min, max] from the default; with min=1 and max=10, the
            // pair 3 and 12 fails.
            if (!a || !b || *a < min || *a > max || *b < min || *b > max) return false;
            value = *a;
            value2 = *b;
            return true;
        }
        case FieldType::FILE_SIZE:
            return store(string_to_filesize(text), uvalue);
        case FieldType::LONG_FILE_SIZE:
            return store(string_to_longfilesize(text), lvalue);
    }
    // Reached only for a type value outside the cases above.
    return false;
}

// A disabled field, or one whose element is absent, keeps its current value and counts as loaded.
bool Field::load(const XmlElement& cursor) {
    if (!enabled || !cursor.has_child(name)) return true;
    Field loaded = *this;
    loaded.text = cursor.string_read(name);
    // An optional field also carries an active switch read from the same element.
    if (optional) {
        std::optional<bool> active_switch = cursor.check_active(name);
        if (!active_switch) {
            // A malformed switch: the typed value stays as it was.
            text = loaded.text;
            return true;
        }
        loaded.active = *active_switch;
        // An inactive field stores its text without parsing it, so text that is invalid but
        // switched off does not fail the load.
        if (!loaded.active) {
            text = loaded.text;
            active = false;
            return true;
        }
    }
    // On a parse failure the field is left entirely as it was, text included.
    if (!loaded.parse_loaded()) return false;
    *this = std::move(loaded);
    return true;
}

// The same copy-then-commit as load, so rejected text changes nothing.
bool Field::text_set(std::string_view new_text) {
    Field edited = *this;
    edited.text = std::string(new_text);
    if (!edited.parse_loaded()) return false;
    *this = std::move(edited);
    return true;
}

// Appends one child named after the field; the active attribute is written only for optional
// fields, and empty text writes no text node.
void Field::save(tinyxml2::XMLElement* element) const {
    tinyxml2::XMLElement* child = element->InsertNewChildElement(name.c_str());
    if (optional) child->SetAttribute("active", active ? "true" : "false");
    if (!text.empty()) child->SetText(text.c_str());
}

// Joins the selection values with commas, for example "a,b,c"; an empty list gives "".
std::string Field::possible_values() const {
    std::string out;
    for (size_t i = 0; i < selection.size(); ++i) {
        if (i > 0) out += ",";
        out += selection[i].value;
    }
    return out;
}

// Returns the phrase that says what a value of this type must be; the select types append their
// possible values.
std::string Field::nature() const {
    using namespace section_texts;
    switch (type) {
        case FieldType::INT:
            return kNatureInt;
        case FieldType::UINT:
            return kNatureUint;
        case FieldType::BOOL:
            return kNatureBool;
        case FieldType::STRING:
            return kNatureString;
        case FieldType::STRING_SELECT_ONE:
            return kNatureSelectOne + possible_values();
        case FieldType::STRING_SELECT_MANY:
            return kNatureSelectMany + possible_values();
        case FieldType::STRING_LIST:
            return kNatureStringList;
        case FieldType::IP_RANGE_LIST:
            return kNatureIpRangeList;
        case FieldType::PORT_RANGE_LIST:
            return kNaturePortRangeList;
        case FieldType::STRING_RANGE:
            return kNatureStringRange + possible_values();
        case FieldType::INT_RANGE: {
            // snprintf truncates a phrase longer than the buffer instead of overflowing it.
            char buf[96];
            std::snprintf(buf, sizeof buf, kNatureIntRange, min, max);
            return buf;
        }
        case FieldType::FILE_SIZE:
        case FieldType::LONG_FILE_SIZE:
            return kNatureFileSize;
        case FieldType::MULTILINE_STRING:
            return kNatureMultiline;
        case FieldType::DOUBLE:
            return kNatureDouble;
    }
    return "";
}

// Logs the flaw and returns the same message text, so the caller can show what was written to the
// log.
std::string Field::error_log(const XmlElement& cursor) const {
    std::string phrase = nature();
    putlog(LOG_ERRORS, section_texts::kFlawed, cursor.section_get().c_str(),
           cursor.element_get().c_str(), name.c_str(), phrase.c_str(), text.c_str());
    // A first call with a null buffer only measures the formatted length.
    int n = std::snprintf(nullptr, 0, section_texts::kFlawed, cursor.section_get().c_str(),
                          cursor.element_get().c_str(), name.c_str(), phrase.c_str(), text.c_str());
    // A negative length from a formatting error gives an empty message; the extra byte in the
    // second call leaves room for the terminator snprintf writes.
    std::string message(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(message.data(), message.size() + 1, section_texts::kFlawed,
                  cursor.section_get().c_str(), cursor.element_get().c_str(), name.c_str(),
                  phrase.c_str(), text.c_str());
    return message;
}

std::string Field::must_be_message() const {
    // The message is the field's comment, then the "must be" phrase, then nature().
    return comment + section_texts::kMustBe + nature();
}

void FieldVector::save(tinyxml2::XMLElement* element) const {
    // Each field appends its own child to element, in vector order.
    for (const auto& field : *this) field.save(element);
}
