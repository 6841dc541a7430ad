// The configuration editor on a small section: reading forms into fields, the changes on items
// and globals, and the widgets' escaping.
#include "web/editor.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <memory>
#include <string>
#include <vector>

#include "../config/config_fixture.h"

namespace {

// Field numbers come from the n attributes. Forms name fields F0, F1 and so on; F4_2 is the
// range's second number, F1_active the optional field's box, and F2_red one box of the
// many-select. Both selects take their choices from colours.
const char* kSchema = R"(<section><ed>
  <comment>Editor demo</comment><desc>For the editor</desc>
  <select><colours><red/><green><value>true</value></green><blue/></colours></select>
  <global>
    <port n="0"><comment>Port</comment><value>80</value><type>INT</type><desc/></port>
    <opt n="1"><comment>Opt</comment><value>3</value><type>INT</type><optional>true</optional><desc/></opt>
    <many n="2"><comment>Many</comment><value>colours</value><type>STRING_SELECT_MANY</type><desc/></many>
    <one n="3"><comment>One</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc/></one>
    <range n="4"><comment>Range</comment><value>0,23</value><type>INT_RANGE</type><desc/></range>
  </global>
  <template><row>
    <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
    <name n="1"><comment>Name</comment><value/><type>STRING</type><desc/></name>
    <code n="2"><comment>Code</comment><value>200</value><type>INT</type><desc/></code>
    <proxy_password n="3"><comment>Password</comment><value/><type>STRING</type><desc/></proxy_password>
  </row></template>
  <subsection><row><comment>Rows</comment><template>row</template><desc>rows</desc></row></subsection>
</ed></section>)";

// Counts update() calls, so tests can tell whether an action reran it.
class EdSection : public Section {
public:
    explicit EdSection(const tinyxml2::XMLDocument& schema) : Section(schema, "ed", 0) {}
    void update() override { ++updates; }
    int updates = 0;
};

class Editor : public ::testing::Test {
protected:
    // Adds three rows named a, b and c. The counter is reset afterwards, so tests count only their
    // own actions.
    void SetUp() override {
        schema = xml_doc(kSchema);
        section = std::make_unique<EdSection>(*schema);
        for (const char* name : {"a", "b", "c"}) add({{"F0", "true"}, {"F1", name}, {"F2", "200"}});
        section->updates = 0;
    }

    // Every action names section ed; the form's pairs are set after it.
    std::vector<std::string> act(std::vector<std::pair<std::string, std::string>> form) {
        CGIMap args;
        args.set("section", "ed");
        for (auto& [name, value] : form) args.set(name, value);
        return editor_action(*section, args);
    }
    std::vector<std::string> add(std::vector<std::pair<std::string, std::string>> form) {
        form.push_back({"action", "add"});
        form.push_back({"subsection", "row"});
        return act(form);
    }
    // The schema's only subsection, row.
    std::list<Item>& items() { return section->subsections[0].items; }
    // Joins each item's field 1 text. With one-letter names the result reads as the order, such as
    // "abc".
    std::string names() {
        std::string out;
        for (const Item& item : items()) out += item.fields[1].text;
        return out;
    }
    // Returns -1 when no item has the name. When names repeat, as after a clone, the first match
    // wins.
    int64_t id_of(const std::string& name) {
        for (const Item& item : items())
            if (item.fields[1].text == name) return item.id_get();
        return -1;
    }
    std::vector<std::string> on(const std::string& name, const std::string& action,
                                const std::string& direction = "") {
        return act({{"action", action},
                    {"subsection", "row"},
                    {"id", std::to_string(id_of(name))},
                    {"direction", direction}});
    }

    std::unique_ptr<tinyxml2::XMLDocument> schema;
    std::unique_ptr<EdSection> section;
};

TEST_F(Editor, InvalidValuesGiveEveryMessageAndChangeNothing) {
    // Both bad fields are reported, in field order, and no row is added.
    EXPECT_EQ(
        add({{"F0", "maybe"}, {"F1", "d"}, {"F2", "two hundred"}}),
        (std::vector<std::string>{"Enabled must be true or false", "Code must be an integer"}));
    EXPECT_EQ(names(), "abc");
    // Three messages for the three fields sent with bad values: the port "x", a colour outside
    // colours, and the range.
    auto messages =
        act({{"action", "global"}, {"F0", "x"}, {"F3", "purple"}, {"F4", "5"}, {"F4_2", "99"}});
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Port must be an integer");
    // A refused form changes no field, so the port keeps its 80.
    EXPECT_EQ(section->globals[0].text, "80");
    // A refused form still reruns update(), as every action that found its target does.
    EXPECT_EQ(section->updates, 2);
}

TEST_F(Editor, ItemActionsGiveTheExpectedOrder) {
    struct Step {
        const char* item;
        const char* action;
        const char* direction;
        const char* order;
    };
    // From abc: a up and c down change nothing at the ends, a down gives bac, c to the top gives
    // cba, c to the bottom gives bac, cloning a puts the copy before it (baac), and deleting b
    // leaves aac. Each step returns no message, even when nothing moves.
    for (const Step& s : {
             Step{"a", "shift", "up", "abc"},
             Step{"c", "shift", "down", "abc"},
             Step{"a", "shift", "down", "bac"},
             Step{"c", "shift", "top", "cba"},
             Step{"c", "shift", "bottom", "bac"},
             Step{"a", "clone", "", "baac"},
             Step{"b", "delete", "", "aac"},
         }) {
        EXPECT_TRUE(on(s.item, s.action, s.direction).empty());
        EXPECT_EQ(names(), s.order) << s.item << " " << s.action << " " << s.direction;
    }
    // The clone went before its original, with an id of its own.
    EXPECT_NE(items().front().id_get(), std::next(items().begin())->id_get());
}

TEST_F(Editor, ActionsWithoutAStoredIdNeverTouchTheGlobals) {
    // With no id, and with an id no item has, every action, even an unknown one, gives the same
    // single message.
    for (const char* action : {"delete", "edit", "clone", "shift", "bogus"}) {
        EXPECT_EQ(act({{"action", action}, {"F0", ""}}),
                  (std::vector<std::string>{"Entry ID doesn't exist"}))
            << action;
        EXPECT_EQ(act({{"action", action}, {"id", "999999"}, {"F0", ""}}),
                  (std::vector<std::string>{"Entry ID doesn't exist"}))
            << action;
    }
    // F0 was sent empty, yet the port and the update count are untouched.
    EXPECT_EQ(section->globals[0].text, "80");
    EXPECT_EQ(section->updates, 0);
}

TEST_F(Editor, GlobalsOptionalSelectAndRangeFields) {
    // The range arrives as two fields, F4 and F4_2, and is stored as one text joined by a comma.
    EXPECT_TRUE(act({{"action", "global"},
                     {"F0", "8080"},
                     {"F1", "7"},
                     {"F3", "blue"},
                     {"F4", "2"},
                     {"F4_2", "5"}})
                    .empty());
    const FieldVector& g = section->globals;
    EXPECT_EQ(g[0].value, 8080);
    // The optional field was sent without its box: switched off, its value kept.
    EXPECT_FALSE(g[1].active);
    EXPECT_EQ(g[1].text, "3");
    // No box of the many-select ticked: an empty text.
    EXPECT_EQ(g[2].text, "");
    EXPECT_EQ(g[3].text, "blue");
    EXPECT_EQ(g[4].text, "2,5");
    // This time the box is ticked, so F1 is active with 9. Ticking red and blue stores both names.
    EXPECT_TRUE(act({{"action", "global"},
                     {"F0", "1"},
                     {"F1_active", "on"},
                     {"F1", "9"},
                     {"F2_red", "on"},
                     {"F2_blue", "on"},
                     {"F3", "red"},
                     {"F4", "0"},
                     {"F4_2", "1"}})
                    .empty());
    EXPECT_TRUE(g[1].active);
    EXPECT_EQ(g[1].value, 9);
    EXPECT_EQ(g[2].text, "red,blue");
}

TEST_F(Editor, PasswordsShowMaskedAndKeepTheirValueWhenSentMasked) {
    int64_t id = id_of("a");
    auto edit = [&](const std::string& password) {
        return act({{"action", "edit"},
                    {"subsection", "row"},
                    {"id", std::to_string(id)},
                    {"F0", "true"},
                    {"F1", "a"},
                    {"F2", "200"},
                    {"F3", password}});
    };
    // The second edit sends the mask itself, and the stored password stays the one from the first
    // edit, quote included.
    EXPECT_TRUE(edit("s3cret\"").empty());
    EXPECT_TRUE(edit("********").empty());
    EXPECT_EQ(items().front().fields[3].text, "s3cret\"");
    std::string widget;
    // Neither the field widget nor the page for an editor (last argument true) shows the password,
    // and the widget is a password input.
    editor_field_widget(widget, items().front().fields[3], 3);
    EXPECT_EQ(widget.find("s3cret"), std::string::npos);
    EXPECT_NE(widget.find("type=\"password\""), std::string::npos);
    std::string page;
    editor_section(page, *section, CGIMap(), {}, true);
    EXPECT_EQ(page.find("s3cret"), std::string::npos);
}

TEST_F(Editor, ValuesAreEscapedInAttributesAndSurviveASubmit) {
    // The value closes an attribute, opens a script, and ends with an apostrophe and an ampersand,
    // so every kind of escaping is exercised.
    const std::string pattern = "\"><script>alert(1)</script>'&";
    EXPECT_TRUE(act({{"action", "edit"},
                     {"subsection", "row"},
                     {"id", std::to_string(id_of("b"))},
                     {"F0", "true"},
                     {"F1", pattern},
                     {"F2", "201"}})
                    .empty());
    std::string page;
    // The page shows the value escaped. id_of(pattern) finds the item below, so the value was
    // stored exactly as sent.
    editor_section(page, *section, CGIMap(), {}, true);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;"), std::string::npos);
    CGIMap dialog;
    dialog.set("subsection", "row");
    dialog.set("id", std::to_string(id_of(pattern)));
    std::string form;
    editor_dialog(form, *section, dialog, {});
    // In the dialog's value attribute the apostrophe becomes &#39; and the ampersand &amp;, along
    // with the quote and the angle brackets.
    EXPECT_NE(form.find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#39;&amp;\""),
              std::string::npos)
        << form;
}

TEST_F(Editor, SearchHidesGlobalsAndShowsMatchingItems) {
    // matchvalue is a pattern over item values; false asks for the page a read-only viewer sees.
    CGIMap args;
    args.set("matchvalue", "^b$");
    std::string page;
    editor_section(page, *section, args, {}, false);
    // While searching, the globals form is left out.
    EXPECT_EQ(page.find("action\" value=\"global"), std::string::npos);
    EXPECT_NE(page.find("id=\"item-" + std::to_string(id_of("b"))), std::string::npos);
    EXPECT_EQ(page.find("id=\"item-" + std::to_string(id_of("a"))), std::string::npos);
    // Read-only viewers get no change buttons.
    EXPECT_EQ(page.find("act-delete"), std::string::npos);
}

TEST_F(Editor, SearchNeverLooksInsidePasswords) {
    EXPECT_TRUE(act({{"action", "edit"},
                     {"subsection", "row"},
                     {"id", std::to_string(id_of("a"))},
                     {"F0", "true"},
                     {"F1", "a"},
                     {"F2", "200"},
                     {"F3", "Zq9secret"}})
                    .empty());
    // The marker that tells whether item a is on the page.
    const std::string item = "id=\"item-" + std::to_string(id_of("a")) + "\"";
    // An empty argument leaves that part of the search unset.
    auto shown = [&](const char* name, const char* value) {
        CGIMap args;
        if (*name) args.set("matchname", name);
        if (*value) args.set("matchvalue", value);
        std::string page;
        editor_section(page, *section, args, {}, false);
        return page.find(item) != std::string::npos;
    };
    // A name search finds the field, and the item's other values are searched.
    EXPECT_TRUE(shown("^proxy_password$", ""));
    EXPECT_TRUE(shown("", "^a$"));
    // No pattern on the value of a password tells whether it holds: a prefix search finds
    // nothing, with or without the field's name.
    EXPECT_FALSE(shown("^proxy_password$", "(?-i)^Zq"));
    EXPECT_FALSE(shown("", "^Zq9secret$"));
    // "." matches any non-empty value, and "password" matches only the proxy_password field's
    // name. Item a staying hidden shows the password's value is not tested at all.
    EXPECT_FALSE(shown("password", "."));
}

}  // namespace
