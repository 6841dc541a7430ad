// The configuration editor: the "/config" page, each section's page, the entry dialog and the
// changes, applied in memory with the section's update().
#include "web/editor.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>

#include "config/regexp.h"
#include "config/xml.h"
#include "http/connection.h"
#include "logging/log.h"
#include "web/editor_texts.h"

namespace texts = editor_texts;

namespace {

// Gives null for a name no section has; interface_page_config relies on that null to show only the
// choosers for an unknown section.
Section* section_find(const std::string& name) {
    auto it = Section::map.find(name);
    return it == Section::map.end() ? nullptr : it->second;
}

// Accepts only 1 to 18 decimal digits, so id * 10 + digit stays below the int64_t limit (18 nines
// is under 9.22e18); a sign, space or empty text gives none. "042" gives 42.
std::optional<int64_t> id_parse(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t id = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + (c - '0');
    }
    return id;
}

// The value is escaped with html(), but the name goes in as given, so callers pass only fixed
// names.
void hidden(std::string& out, const char* name, std::string_view value) {
    out += "<input type=\"hidden\" name=\"";
    out += name;
    out += "\" value=\"" + html(value) + "\">";
}

// An empty list adds nothing, so a page without errors carries no empty error list.
void errors_add(std::string& out, const std::vector<std::string>& errors) {
    if (errors.empty()) return;
    out += "<ul class=\"errors\">\n";
    for (const std::string& message : errors) out += "<li>" + html(message) + "</li>\n";
    out += "</ul>\n";
}

/// The widget rows of every enabled field, in a table "entryeditdialog".
void widgets_add(std::string& out, const FieldVector& fields) {
    // Labels point at "F<n>", where n is the field's index in the whole vector, disabled fields
    // included. That index also reaches the widget and is the key submitted_show reads. The stripe
    // counter counts only shown rows, so the stripes still alternate across skipped fields.
    out += "<table class=\"entryeditdialog\"><tr><th>Option</th><th>Value</th></tr>\n";
    size_t row = 0;
    for (size_t n = 0; n < fields.size(); ++n) {
        const Field& field = fields[n];
        if (!field.enabled) continue;
        out += row++ % 2 == 0 ? "<tr class=\"entryfieldeven\">" : "<tr class=\"entryfieldodd\">";
        out += "<td class=\"label\" title=\"" + html(field.desc) + "\"><label for=\"F" +
               std::to_string(n) + "\">" + html(field.comment) + "</label></td><td>";
        editor_field_widget(out, field, static_cast<int>(n));
        out += "</td></tr>\n";
    }
    out += "</table>\n";
}

/// The read-only rows of a field list: enabled fields that are active (optional) or set.
void fields_display(std::string& out, const FieldVector& fields) {
    size_t row = 0;
    for (const Field& field : fields) {
        if (!field.enabled) continue;
        // An optional field shows only when active and a required one only when its text is set,
        // so a blank required field leaves no row.
        if (field.optional ? !field.active : field.text.empty()) continue;
        // Striping here starts with the odd class, the reverse of widgets_add.
        out += row++ % 2 == 0 ? "<tr class=\"entryfieldodd\">" : "<tr class=\"entryfieldeven\">";
        out += "<td class=\"label\" title=\"" + html(field.desc) + "\">" + html(field.comment) +
               "</td><td class=\"value\">" +
               html(field_is_password(field) ? texts::kPasswordMask : field.text) + "</td></tr>\n";
    }
}

// Section and subsection are query-encoded and the separators written as &amp; because the link
// goes into an href; rest must come escaped the same way.
std::string config_link(const Item& item, const std::string& rest) {
    return "config?section=" + query_encode(item.section) +
           "&amp;subsection=" + query_encode(item.subsection) + rest;
}

/// One change button: a form posting the item's section, subsection, id and action.
void action_button(std::string& out, const Item& item, const char* action, const char* direction,
                   const char* label) {
    // Each change is its own POST form carrying exactly what editor_action reads: section,
    // subsection, id, action and, for shifts, direction. The button class is act-<direction> for
    // shifts, else act-<action>.
    out += "<form method=\"post\" action=\"config\" class=\"inline\">";
    hidden(out, "section", item.section);
    hidden(out, "subsection", item.subsection);
    hidden(out, "id", std::to_string(item.id_get()));
    hidden(out, "action", action);
    if (direction) hidden(out, "direction", direction);
    out += "<input type=\"submit\" class=\"act-";
    out += direction ? direction : action;
    out += "\" value=\"";
    out += label;
    out += "\"></form>";
}

/// An item as a table: its fields, then (for an administrator) its links and buttons.
void item_display(std::string& out, const Item& item, bool admin, bool with_shift_links) {
    out += "<table class=\"item\" id=\"item-" + std::to_string(item.id_get()) +
           "\"><tr><th>Option</th><th>Value</th></tr>\n";
    fields_display(out, item.fields);
    if (admin) {
        // Edit is a GET link that opens the dialog for this id; the dialog then posts the "edit"
        // action.
        out += "<tr class=\"links\"><td colspan=\"2\"><a class=\"act-edit\" href=\"" +
               config_link(item, "&amp;dialog=show&amp;id=" + std::to_string(item.id_get())) +
               "\">Edit</a> ";
        action_button(out, item, "delete", nullptr, "Delete");
        action_button(out, item, "clone", nullptr, "Clone");
        if (with_shift_links) {
            action_button(out, item, "shift", "up", "Up");
            action_button(out, item, "shift", "down", "Down");
            action_button(out, item, "shift", "top", "Top");
            action_button(out, item, "shift", "bottom", "Bottom");
        }
        out += "</td></tr>\n";
    }
    out += "</table>\n";
}

/// The form's values in fields for showing them again: what parses is taken, and a text field
/// that does not keep the text as typed (a password field keeps its mask).
void submitted_show(FieldVector& fields, const CGIMap& args) {
    // The parsed values are stored first. Then text-like fields present in the form take the raw
    // submitted text, so a value that failed to parse is shown as typed. Selects, bools, ranges,
    // passwords and fields missing from the form keep their parsed state.
    editor_fields_read(fields, args);
    for (size_t n = 0; n < fields.size(); ++n) {
        Field& field = fields[n];
        const std::string key = "F" + std::to_string(n);
        if (field_type_is_select(field.type) || field.type == FieldType::BOOL ||
            field.type == FieldType::INT_RANGE || field_is_password(field) || !args.has(key))
            continue;
        field.text = args.get(key);
    }
}

// items is null when no item was found; it is meaningful only when items is set.
struct Located {
    std::list<Item>* items = nullptr;
    std::list<Item>::iterator it;
};

// Searches every subsection, disabled ones too, and returns the first item with the id, or an
// empty Located.
Located item_locate(Section& section, int64_t id) {
    for (Subsection& sub : section.subsections)
        for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
            if (it->id_get() == id) return {&sub.items, it};
    return {};
}

/// Moves the item within its list; nothing at the list's ends.
void item_shift(std::list<Item>& items, std::list<Item>::iterator it, const std::string& where) {
    // splice relinks the node without copying, so the item and other iterators stay valid. For
    // "down" the item goes before the element after its successor. With A B C, moving B down gives
    // next(B, 2) == end(), so the result is A C B.
    if (where == "up" && it != items.begin()) {
        items.splice(std::prev(it), items, it);
    } else if (where == "down" && std::next(it) != items.end()) {
        items.splice(std::next(it, 2), items, it);
    } else if (where == "top") {
        items.splice(items.begin(), items, it);
    } else if (where == "bottom") {
        items.splice(items.end(), items, it);
    }
}

/// The change on an item; false when the action is none of the item actions.
bool item_action(Located where, const std::string& action, const CGIMap& args,
                 std::vector<std::string>& messages) {
    // An edit reads into a copy and commits only without messages, so a refused edit leaves the
    // item unchanged. A clone is inserted before the original.
    std::list<Item>& items = *where.items;
    if (action == "delete") {
        items.erase(where.it);
    } else if (action == "edit") {
        FieldVector copy = where.it->fields;
        messages = editor_fields_read(copy, args);
        if (messages.empty()) where.it->fields = std::move(copy);
    } else if (action == "clone") {
        items.insert(where.it, *where.it);
    } else if (action == "shift") {
        item_shift(items, where.it, args.get("direction"));
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> editor_action(Section& section, const CGIMap& args) {
    const std::string& action = args.get("action");
    if (action.empty()) return {};
    // The document before the section, as loads and saves take them, so an edit during a save
    // waits instead of deadlocking.
    std::lock_guard document_guard(documentlock);
    SectionLock lock(section, SectionLock::Write);
    Subsection* sub = nullptr;
    // A subsection that is named but disabled stops every action; an unknown one leaves sub null,
    // which only "add" refuses.
    if (!args.get("subsection").empty()) {
        sub = section.subsection_get(args.get("subsection"));
        if (sub && !sub->enabled) return {};
    }
    // A missing or non-decimal id gives none, so item actions then end in kNoId.
    std::optional<int64_t> id = id_parse(args.get("id"));
    std::vector<std::string> messages;
    // The globals are read into a copy and stored only when every field parsed.
    if (action == "global") {
        FieldVector copy = section.globals;
        messages = editor_fields_read(copy, args);
        if (messages.empty()) section.globals = std::move(copy);
    } else if (action == "add") {
        if (!sub) return {};
        Item item(*sub, nullptr);
        messages = editor_fields_read(item.fields, args);
        if (messages.empty()) sub->items.push_back(item);
    } else {
        // Every other action names an item; one without an id never falls back to the globals.
        Located where = id ? item_locate(section, *id) : Located{};
        // interface_page_config compares against this exact text to show the section page rather
        // than the dialog.
        if (!where.items) return {texts::kNoId};
        // An unknown action returns before update(), so nothing changes and the sync time stays.
        if (!item_action(where, action, args, messages)) return {};
    }
    // update() and the sync time run for every recognised action, also when field messages left
    // the data unchanged.
    section.update();
    documentsynctime = static_cast<int64_t>(time(nullptr));
    return messages;
}

void editor_section(std::string& out, Section& section, const CGIMap& args,
                    const std::vector<std::string>& errors, bool admin) {
    // The read lock is held for the whole rendering, so the output shows one consistent state of
    // the section.
    SectionLock lock(section, SectionLock::Read);
    char title[256];
    // snprintf cuts the title at 255 characters; it is escaped afterwards, with the other texts.
    snprintf(title, sizeof title, texts::kSectionHeading, section.name.c_str());
    out += "<div class=\"section\" id=\"section-" + html(section.name) + "\"><h1>" + html(title) +
           "</h1>\n<p class=\"desc\">" + html(section.desc) + "</p>\n";
    const std::string& matchname = args.get("matchname");
    const std::string& matchvalue = args.get("matchvalue");
    // While searching, the globals block is left out and only matching items are shown.
    const bool searching = !matchname.empty() || !matchvalue.empty();
    if (!section.globals.empty() && !searching) {
        out += "<div class=\"globals\">\n";
        errors_add(out, errors);
        if (admin) {
            out += "<form method=\"post\" action=\"config\" class=\"globals\">";
            hidden(out, "section", section.name);
            hidden(out, "action", "global");
            widgets_add(out, section.globals);
            out += "<p><input type=\"submit\" value=\"Submit\" id=\"submit-globals\"></p></form>\n";
        } else {
            out += "<table class=\"item\">";
            fields_display(out, section.globals);
            out += "</table>\n";
        }
        out += "</div>\n";
    }
    // A pattern is compiled only when given; a null pattern is passed to match() for that side.
    RegexPtr name_pattern = matchname.empty() ? nullptr : reg_compile(matchname, 1);
    RegexPtr value_pattern = matchvalue.empty() ? nullptr : reg_compile(matchvalue, 1);
    for (const Subsection& sub : section.subsections) {
        if (!sub.enabled) continue;
        out += "<div class=\"subsection\" id=\"sub-" + html(sub.name) + "\"><h2 title=\"" +
               html(sub.desc) + "\">" + html(sub.comment) + "</h2>\n";
        // The add link opens the dialog without an id, so the dialog posts "add".
        if (admin)
            out += "<p><a class=\"add\" href=\"config?section=" + query_encode(section.name) +
                   "&amp;subsection=" + query_encode(sub.name) + "&amp;dialog=show\">" +
                   texts::kAdd + "</a></p>\n";
        for (const Item& item : sub.items)
            if (item.match(name_pattern.get(), value_pattern.get()))
                item_display(out, item, admin, true);
        out += "</div>\n";
    }
    out += "</div>\n";
}

void editor_dialog(std::string& out, Section& section, const CGIMap& args,
                   const std::vector<std::string>& errors) {
    SectionLock lock(section, SectionLock::Read);
    std::optional<int64_t> id = id_parse(args.get("id"));
    const Subsection* sub = section.subsection_get(args.get("subsection"));
    Located where = id ? item_locate(section, *id) : Located{};
    // Refused and logged when the subsection is unknown, a parsed id names no item, or an id was
    // given but is not decimal. "abc" parses to none yet is not empty, so it is refused instead of
    // becoming an add form.
    if (!sub || (id && !where.items) || (!args.get("id").empty() && !id)) {
        putlog(LOG_ERRORS | LOG_REQUESTS, "%s", texts::kBadRequest);
        return;
    }
    // A disabled subsection gives an empty dialog without a log line.
    if (!sub->enabled) return;
    // An edit starts from the item's own fields; an add starts from the subsection's field
    // template.
    FieldVector fields = where.items ? where.it->fields : sub->fields;
    // After a refused submit the form shows what was sent, so nothing typed is lost.
    if (!errors.empty()) submitted_show(fields, args);
    out += "<div class=\"dialog\"><h1>" + html(sub->comment) + "</h1>\n";
    errors_add(out, errors);
    out += "<form method=\"post\" action=\"config\" class=\"entry\">";
    hidden(out, "section", section.name);
    hidden(out, "subsection", sub->name);
    // The action follows whether an item was found; the id goes into the form only for an edit.
    hidden(out, "action", where.items ? "edit" : "add");
    if (where.items) hidden(out, "id", std::to_string(*id));
    widgets_add(out, fields);
    out +=
        "<p><input type=\"submit\" value=\"Submit\" id=\"submit-entry\"> <a "
        "href=\"config?section=" +
        query_encode(section.name) + "\">Cancel</a></p></form></div>\n";
}

namespace {

// The section list submits itself on change. The search form carries the current section as a
// hidden field, so a search stays within it. With no section chosen, the search runs over every
// section.
void chooser_add(std::string& out, const std::string& current) {
    out +=
        "<div class=\"choosers\"><form method=\"get\" action=\"config\" class=\"chooser\">"
        "<label>";
    out += texts::kSelectSection;
    out +=
        "<br><select name=\"section\" id=\"section\" onchange=\"this.form.submit()\">"
        "<option value=\"\">";
    out += texts::kSelectOption;
    out += "</option>";
    for (const auto& [name, section] : Section::map) {
        out += "<option value=\"" + html(name) + "\"";
        if (name == current) out += " selected";
        out += ">" + html(section->comment) + "</option>";
    }
    out +=
        "</select></label> <input type=\"submit\" value=\"Go\"></form>\n"
        "<form method=\"get\" action=\"config\" class=\"chooser\">";
    out += texts::kSearch;
    out += "<br>";
    hidden(out, "section", current);
    out += "<label>";
    out += texts::kOption;
    out += " <input type=\"text\" name=\"matchname\" size=\"12\"></label> <label>";
    out += texts::kValue;
    out +=
        " <input type=\"text\" name=\"matchvalue\" size=\"12\"></label> "
        "<input type=\"submit\" value=\"Search\"></form></div>\n";
}

}  // namespace

// A dialog request shows only the dialog, and only to an administrator on a known section.
// Otherwise a change is applied when the page allows changes and names an action. Field messages
// with a subsection reopen the dialog with them; anything else shows the section page.
void interface_page_config(InterfacePage& page) {
    const CGIMap& args = page.args;
    const std::string& name = args.get("section");
    chooser_add(page.out, name);
    Section* section = name.empty() ? nullptr : section_find(name);
    if (!args.get("dialog").empty()) {
        if (section && page.admin) editor_dialog(page.out, *section, args, {});
        return;
    }
    if (section) {
        std::vector<std::string> messages;
        if (page.change && !args.get("action").empty()) {
            messages = editor_action(*section, args);
            // Logged after every attempt, whatever its outcome, with the client address, section
            // and action.
            putlog(LOG_REQUESTS, texts::kChanged, page.connection.ip.c_str(), name.c_str(),
                   args.get("action").c_str());
        }
        // kNoId and messages without a subsection, such as refused globals, go to the section
        // page, where errors_add shows them above the globals.
        if (!messages.empty() && !args.get("subsection").empty() && messages[0] != texts::kNoId)
            editor_dialog(page.out, *section, args, messages);
        else
            editor_section(page.out, *section, args, messages, page.admin);
        return;
    }
    // A name no section has shows only the choosers.
    if (!name.empty()) return;
    // Without a section, items are listed only for a search, then from every section in map order.
    if (!args.get("matchname").empty() || !args.get("matchvalue").empty())
        for (const auto& [section_name, each] : Section::map)
            editor_section(page.out, *each, args, {}, page.admin);
}
