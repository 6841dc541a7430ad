// The editor's form widgets for each field type, the read-only rows of item lists, and reading
// a submitted form back into fields.
#include "web/editor.h"
#include "web/editor_texts.h"

namespace texts = editor_texts;

namespace {

// Form names are "F" plus the field's position, e.g. field 3 gives "F3"; the widgets and
// field_read must be given the same n for a field, or the form's values land in other fields.
std::string key(int n) {
    return "F" + std::to_string(n);
}

// The name serves as both name and id, and a size of zero or less leaves the size attribute out.
void input(std::string& out, const char* type, const std::string& name, std::string_view value,
           int size) {
    out += "<input type=\"";
    out += type;
    out += "\" name=\"" + html(name) + "\" id=\"" + html(name) + "\" value=\"" + html(value) + "\"";
    if (size > 0) out += " size=\"" + std::to_string(size) + "\"";
    out += ">";
}

void radio(std::string& out, const std::string& name, std::string_view value,
           std::string_view label, std::string_view tip, bool checked) {
    out += "<label class=\"choice\"";
    if (!tip.empty()) out += " title=\"" + html(tip) + "\"";
    out += "><input type=\"radio\" name=\"" + html(name) + "\" value=\"" + html(value) + "\"";
    if (checked) out += " checked";
    out += "> " + html(label) + "</label> ";
}

// An index matching no option, such as -1, marks nothing as selected.
void select(std::string& out, const std::string& name, const StringSelectVector& list, int index) {
    out += "<select name=\"" + html(name) + "\" id=\"" + html(name) + "\">";
    for (size_t i = 0; i < list.size(); ++i) {
        out += "<option value=\"" + html(list[i].value) + "\"";
        if (static_cast<int>(i) == index) out += " selected";
        out += ">" + html(list[i].comment) + "</option>";
    }
    out += "</select>";
}

// Four boxes per row: at i = 4 and i = 8 a new row starts. Each box is named "<name>_<value>" and
// sends "on", which is what field_read checks for.
void checklist(std::string& out, const std::string& name, const StringSelectVector& list) {
    out += "<table class=\"checklist\"><tr>";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += "</tr><tr>";
        out += "<td><label title=\"" + html(list[i].desc) + "\"><input type=\"checkbox\" name=\"" +
               html(name + "_" + list[i].value) + "\" value=\"on\"";
        if (list[i].selected) out += " checked";
        out += "> " + html(list[i].comment) + "</label></td>";
    }
    out += "</tr></table>";
}

/// Whether value is one of a STRING_SELECT_ONE field's choices: anything else would be saved
/// as a value the next start refuses.
bool is_choice(const Field& field, std::string_view value) {
    for (const StringSelect& choice : field.choices)
        if (choice.value == value) return true;
    return false;
}

/// Sets the field from the form; false when the form's value violates the field's type.
bool field_read(Field& field, const CGIMap& args, int n) {
    // A disabled field keeps its value and is never reported.
    if (!field.enabled) return true;
    const std::string name = key(n);
    // An optional field whose "_active" box is not checked becomes inactive and its value is not
    // read, so it gives no message.
    if (field.optional) {
        field.active = args.get(name + "_active") == "on";
        if (!field.active) return true;
    }
    const std::string& value = args.get(name);
    switch (field.type) {
        // The checked choices are joined in the order of field.choices, not the form's order: with
        // a and c checked this gives "a,c". With none checked, an empty text goes to text_set.
        case FieldType::STRING_SELECT_MANY: {
            std::string joined;
            for (const StringSelect& choice : field.choices) {
                if (args.get(name + "_" + choice.value) != "on") continue;
                if (!joined.empty()) joined += ",";
                joined += choice.value;
            }
            return field.text_set(joined);
        }
        // The two inputs are joined with a comma, e.g. F2 = "10" and F2_2 = "20" give "10,20".
        case FieldType::STRING_RANGE:
        case FieldType::INT_RANGE:
            return field.text_set(value + "," + args.get(name + "_2"));
        case FieldType::STRING_SELECT_ONE:
            // The && stops text_set from being called with a value outside the choices.
            return is_choice(field, value) && field.text_set(value);
        default:
            // Only fields of the default kind can be passwords here; the unchanged mask leaves the
            // stored text as it is.
            if (field_is_password(field) && value == texts::kPasswordMask) return true;
            return field.text_set(value);
    }
}

}  // namespace

void editor_field_widget(std::string& out, const Field& field, int n) {
    const std::string name = key(n);
    // Optional fields get their "active" checkbox ahead of the value widget.
    if (field.optional) {
        out += "<label class=\"active\"><input type=\"checkbox\" name=\"" + name +
               "_active\" id=\"" + name + "_active\" value=\"on\"";
        if (field.active) out += " checked";
        out += "> " + std::string(texts::kActive) + "</label> ";
    }
    switch (field.type) {
        case FieldType::BOOL:
            // "Yes" is checked only for exactly "true" or "TRUE"; any other text, including an
            // empty one, checks "No".
            radio(out, name, "true", "Yes", "", field.text == "true" || field.text == "TRUE");
            radio(out, name, "false", "No", "", !(field.text == "true" || field.text == "TRUE"));
            break;
        case FieldType::STRING_SELECT_ONE:
            for (const StringSelect& choice : field.choices)
                radio(out, name, choice.value, choice.comment, choice.desc,
                      choice.value == field.text);
            break;
        case FieldType::STRING_SELECT_MANY:
            checklist(out, name, field.selection);
            break;
        case FieldType::STRING_RANGE:
            // The first list comes from selection at value and the second from choices at value2,
            // under the names F<n> and F<n>_2 that field_read joins.
            select(out, name, field.selection, field.value);
            out += " " + std::string(texts::kTo) + " ";
            select(out, name + "_2", field.choices, field.value2);
            break;
        case FieldType::INT_RANGE:
            input(out, "text", name, std::to_string(field.value), 8);
            out += " " + std::string(texts::kTo) + " ";
            input(out, "text", name + "_2", std::to_string(field.value2), 8);
            break;
        case FieldType::MULTILINE_STRING:
            // The text is escaped, so markup in a value is shown as text and does not end the
            // textarea.
            out += "<textarea name=\"" + name + "\" id=\"" + name + "\" cols=\"80\" rows=\"8\">" +
                   html(field.text) + "</textarea>";
            break;
        default:
            // The mask is shown only when a password is stored, so an empty password renders empty
            // and is submitted back as empty.
            if (field_is_password(field))
                input(out, "password", name, field.text.empty() ? "" : texts::kPasswordMask,
                      field.width);
            else
                input(out, "text", name, field.text, field.width);
    }
}

// Fields are changed in place even when some fail, so on any message the caller must drop its
// copy. Messages follow the fields' order.
std::vector<std::string> editor_fields_read(FieldVector& fields, const CGIMap& args) {
    std::vector<std::string> messages;
    for (size_t n = 0; n < fields.size(); ++n)
        if (!field_read(fields[n], args, static_cast<int>(n)))
            messages.push_back(fields[n].must_be_message());
    return messages;
}
