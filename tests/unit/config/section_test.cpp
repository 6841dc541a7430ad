// Section framework: schema reading and its faults, loading each field type, the flawed-file
// message, optional fields, saving and reloading, the registry and items.
#include "config/section.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "config/regexp.h"
#include "config/section_texts.h"
#include "config_fixture.h"

namespace {

// The schema has one global of each field type, numbered 0 to 16, and the tests reach globals by
// those positions. The colours list marks green as the default and gives blue its own comment. One
// subsection, row, uses a template with an enabled flag and a name.
const char* kSchema = R"(<section><demo>
  <comment>Demo</comment><desc>A section of every type</desc>
  <select>
    <colours><red/><green><value>true</value></green><blue><comment>Blue!</comment></blue></colours>
  </select>
  <global>
    <i n="0"><comment>I</comment><value>5</value><type>INT</type><desc/></i>
    <u n="1"><comment>U</comment><value>7</value><type>UINT</type><desc/></u>
    <b n="2"><comment>B</comment><value>TRUE</value><type>BOOL</type><desc/></b>
    <s n="3"><comment>S</comment><value>x</value><type>STRING</type><desc/></s>
    <one n="4"><comment>One</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc/></one>
    <many n="5"><comment>Many</comment><value>colours</value><type>STRING_SELECT_MANY</type><desc/></many>
    <sl n="6"><comment>SL</comment><value>a,b</value><type>STRING_LIST</type><desc/></sl>
    <ip n="7"><comment>IP</comment><value/><type>IP_RANGE_LIST</type><desc/></ip>
    <pr n="8"><comment>PR</comment><value>443</value><type>PORT_RANGE_LIST</type><desc/></pr>
    <sr n="9"><comment>SR</comment><value>colours</value><type>STRING_RANGE</type><desc/></sr>
    <ir n="10"><comment>IR</comment><value>0,23</value><type>INT_RANGE</type><desc/></ir>
    <fs n="11"><comment>FS</comment><value>1K</value><type>FILE_SIZE</type><desc/></fs>
    <ml n="12"><comment>ML</comment><value/><type>MULTILINE_STRING</type><desc/></ml>
    <lfs n="13"><comment>LFS</comment><value>1G</value><type>LONG_FILE_SIZE</type><desc/></lfs>
    <d n="14"><comment>D</comment><value>0.5</value><type>DOUBLE</type><desc/></d>
    <opt n="15"><comment>Opt</comment><value>3</value><type>INT</type><optional>true</optional><desc/></opt>
    <off n="16"><comment>Off</comment><value>9</value><type>INT</type><enabled>false</enabled><desc/></off>
  </global>
  <template><row>
    <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
    <name n="1"><comment>Name</comment><value/><type>STRING</type><desc/></name>
  </row></template>
  <subsection><row><comment>Rows</comment><template>row</template><desc>rows</desc></row></subsection>
</demo></section>)";

// update() counts its calls, so the tests can tell whether a load reached the end.
class DemoSection : public Section {
public:
    explicit DemoSection(const tinyxml2::XMLDocument& schema, const char* name = "demo")
        : Section(schema, name, 0) {}
    void update() override { ++updates; }
    int updates = 0;
};

// Wraps the globals text in a demo element under a filtrella root. rest goes after demo, as a
// sibling.
std::unique_ptr<tinyxml2::XMLDocument> demo_config(const std::string& globals,
                                                   const std::string& rest = "") {
    return xml_doc("<filtrella><demo>" + globals + "</demo>" + rest + "</filtrella>");
}

// Field 2's "TRUE" default reads as 1. Index 4 starts at 1 because green is marked true. Red has
// no comment, so its comment is its element name. The LONG_FILE_SIZE default 1G is 2^30 =
// 1073741824.
TEST(SectionSchema, DefaultsParsed) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    EXPECT_EQ(s.comment, "Demo");
    EXPECT_EQ(s.globals.size(), 17U);
    EXPECT_EQ(s.globals[0].value, 5);
    EXPECT_EQ(s.globals[0].width, 20);
    EXPECT_EQ(s.globals[3].width, 80);
    EXPECT_EQ(s.globals[2].value, 1);
    EXPECT_EQ(s.globals[4].value, 1);  // "green" is selected by default
    EXPECT_EQ(s.globals[4].selection[2].comment, "Blue!");
    EXPECT_EQ(s.globals[4].selection[0].comment, "red");
    EXPECT_TRUE(s.globals[8].port_ranges.has(443));
    EXPECT_FALSE(s.globals[8].port_ranges.has(80));
    EXPECT_EQ(s.globals[10].min, 0);
    EXPECT_EQ(s.globals[10].max, 23);
    EXPECT_EQ(s.globals[13].lvalue, 1073741824U);
    ASSERT_EQ(s.subsections.size(), 1U);
    EXPECT_EQ(s.subsections[0].fields.size(), 2U);
    EXPECT_EQ(Section::map.count("demo"), 0U);  // constructors register nothing
    section_register(s);
    EXPECT_EQ(Section::map.at("demo"), &s);
}

// Each case edits the first occurrence of one snippet in kSchema and expects a given fault kind.
// The edits are: renumbering the first global, an unknown type name, a default that does not parse
// as its type, dropping the section comment, emptying a field comment, and dropping a subsection's
// template.
TEST(SectionSchema, StructuralFaultsNameTheFunction) {
    struct Case {
        std::string from, to;
        SchemaFault fault;
    };
    const std::string field_i =
        R"(<i n="0"><comment>I</comment><value>5</value><type>INT</type><desc/></i>)";
    for (const Case& c : {
             Case{R"(<i n="0">)", R"(<i n="1">)", SchemaFault::Parse},
             Case{"<type>INT</type><desc/></i>", "<type>NUMBER</type><desc/></i>",
                  SchemaFault::TypeGet},
             Case{"<value>5</value><type>INT</type>", "<value>five</value><type>INT</type>",
                  SchemaFault::Parse},
             Case{"<comment>Demo</comment>", "", SchemaFault::Section},
             Case{"<i n=\"0\"><comment>I</comment>", "<i n=\"0\"><comment></comment>",
                  SchemaFault::Parse},
             Case{"<template>row</template>", "", SchemaFault::Section},
         }) {
        std::string text = kSchema;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        auto schema = xml_doc(text);
        Result<SectionSchema, SchemaFault> read = section_schema_read(*schema, "demo");
        ASSERT_FALSE(read.ok()) << "accepted: " << c.to;
        EXPECT_EQ(read.kind(), c.fault) << read.message();
    }
}

// The list has 33 values, one more than the limit the error message states. The test checks the
// message text, not the fault kind.
TEST(SectionSchema, SelectManyOver32ValuesRefused) {
    std::string values;
    for (int i = 0; i < 33; ++i) values += "<v" + std::to_string(i) + "/>";
    auto schema =
        xml_doc("<section><demo><comment>D</comment><desc>D</desc><select><big>" + values +
                "</big></select><global><m n=\"0\"><comment>M</comment>"
                "<value>big</value><type>STRING_SELECT_MANY</type><desc/>"
                "</m></global></demo></section>");
    Result<SectionSchema, SchemaFault> read = section_schema_read(*schema, "demo");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.message().find("has more than 32 values"), std::string::npos) << read.message();
}

/// Loads one global from its text; the field after the load, or the flawed-file message.
struct LoadOutcome {
    // Stays empty unless load reports Loaded.
    std::optional<Field> field;
    std::string error;
};

// The same document goes to validate and to load. error takes validate's message, and field copies
// the global only after a successful load.
LoadOutcome load_global(size_t position, const std::string& text) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    const std::string name = s.globals[position].name;
    auto config = demo_config("<" + name + ">" + text + "</" + name + ">");
    LoadOutcome out;
    if (Result<void> checked = s.validate(config.get()); !checked) out.error = checked.message();
    if (s.load(config.get(), 3) == SectionLoad::Loaded) out.field = s.globals[position];
    return out;
}

// 4294967295 is the largest 32-bit unsigned value. For the many-select, red and blue set bits 0
// and 2 (0b101), and a trailing comma adds nothing. "x,,y" keeps its empty middle entry. The
// string range takes "BLUE" despite its case. 10kb is 10 × 1024 = 10240, and 5g is 5 × 2^30 =
// 5368709120.
TEST(SectionLoad, EachTypeFillsItsSlots) {
    EXPECT_EQ(load_global(0, "-12").field->value, -12);
    EXPECT_EQ(load_global(1, "4294967295").field->uvalue, 4294967295U);
    EXPECT_EQ(load_global(2, "FALSE").field->value, 0);
    EXPECT_EQ(load_global(4, "blue").field->value, 2);
    EXPECT_TRUE(load_global(4, "blue").field->selection[2].selected);
    EXPECT_EQ(load_global(4, "").field->value, 1);  // no selection: the default index stays
    auto many = load_global(5, "red,blue");
    EXPECT_EQ(many.field->value, 0b101);
    EXPECT_FALSE(many.field->selection[1].selected);
    EXPECT_EQ(load_global(5, "").field->value, 0);
    EXPECT_EQ(load_global(5, "blue,").field->value, 0b100);
    EXPECT_EQ(load_global(6, "x,,y").field->strings.size(), 3U);
    EXPECT_TRUE(load_global(7, "10.0.0.0-10.0.0.9").field->ip_ranges.has("10.0.0.5"));
    auto range = load_global(9, "BLUE,red");
    EXPECT_EQ(range.field->value, 2);
    EXPECT_EQ(range.field->value2, 0);
    auto ints = load_global(10, "8,17");
    EXPECT_EQ(ints.field->value, 8);
    EXPECT_EQ(ints.field->value2, 17);
    EXPECT_EQ(load_global(11, "10kb").field->uvalue, 10240U);
    EXPECT_EQ(load_global(13, "5g").field->lvalue, 5368709120ULL);
    EXPECT_EQ(load_global(14, "1.25").field->dvalue, 1.25);
    EXPECT_EQ(load_global(16, "not a number").field->value, 9);  // disabled: not loaded
}

TEST(SectionLoad, BadValuesGiveTheFlawedFileMessage) {
    struct Case {
        size_t position;
        const char* text;
        const char* message;
    };
    // "4294967296" overflows INT. "Blue" is refused by the select-one field, though the string
    // range above took "BLUE". "4G" is too large for FILE_SIZE, while LONG_FILE_SIZE takes sizes
    // in G.
    for (const Case& c : {
             Case{0, "12abc", "i must be an integer, but it is given value 12abc"},
             Case{0, "4294967296", "i must be an integer"},
             Case{1, "-1", "u must be a positive integer"},
             Case{2, "yes", "b must be true or false, but it is given value yes"},
             Case{2, "", "b must be true or false, but it is given value "},
             Case{4, "purple",
                  "one must be a string among these values : red,green,blue, but it is given "
                  "value purple"},
             Case{4, "Blue", "one must be a string among these values : red,green,blue"},
             Case{5, "7",
                  "many must be a list of strings among these values : red,green,blue, "
                  "but it is given value 7"},
             Case{5, "red,gren", "many must be a list of strings among these values"},
             Case{7, "1.2.3", "ip must be an IP range list (see manual)"},
             Case{8, "0", "pr must be a port range list (see manual)"},
             Case{9, "red", "sr must be a couple of strings among these values : red,green,blue"},
             Case{9, "red,pink", "sr must be a couple of strings among these values"},
             Case{10, "8,24", "ir must be a couple of integers between 0 and 23 inclusive"},
             Case{10, "8", "ir must be a couple of integers between 0 and 23 inclusive"},
             Case{11, "4G", "fs must be a file size (for example 120, 10K, 1M)"},
             Case{11, "", "fs must be a file size"},
             Case{13, "10x", "lfs must be a file size"},
             Case{14, "abc", "d must be a floating point number"},
         }) {
        LoadOutcome out = load_global(c.position, c.text);
        EXPECT_FALSE(out.field.has_value()) << c.text;
        EXPECT_NE(out.error.find(c.message), std::string::npos) << out.error;
        // rfind with position 0 tests that the message starts with this prefix. The element part
        // is empty for globals.
        EXPECT_EQ(out.error.rfind("flawed XML file, section demo, element : ", 0), 0U) << out.error;
    }
}

// The first load succeeds, and the second document adds a bad row. The global that parsed, the row
// that came before the bad one, and the update count must all stay as they were. The load is all
// or nothing.
TEST(SectionLoad, FailedLoadChangesNothing) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    s.load(demo_config("<i>1</i><row><name>kept</name></row>").get(), 3);
    int64_t id = s.subsections[0].items.front().id_get();
    auto bad =
        demo_config("<i>2</i><row><name>new</name></row><row><enabled>maybe</enabled></row>");
    EXPECT_EQ(s.load(bad.get(), 3), SectionLoad::Invalid);
    EXPECT_EQ(s.validate(bad.get()).message(),
              std::string("flawed XML file, section demo, element row: enabled must be ") +
                  "true or false, but it is given value maybe");
    EXPECT_EQ(s.globals[0].value, 1);
    ASSERT_EQ(s.subsections[0].items.size(), 1U);
    EXPECT_EQ(s.subsections[0].items.front().id_get(), id);
    EXPECT_EQ(s.updates, 1);
}

// A root without a demo element reports Absent. It keeps the schema defaults and never calls
// update().
TEST(SectionLoad, MissingSectionKeepsState) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    auto other = xml_doc("<filtrella><elsewhere/></filtrella>");
    EXPECT_EQ(s.load(other.get(), 3), SectionLoad::Absent);
    EXPECT_EQ(s.globals[0].value, 5);
    EXPECT_EQ(s.updates, 0);
}

// With the switch off, the text is kept but the typed value stays at the schema default. The
// switch value "TRUE" is read regardless of case.
TEST(SectionLoad, OptionalFieldSwitch) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    s.load(demo_config(R"(<opt active="false">44</opt>)").get(), 3);
    EXPECT_FALSE(s.globals[15].active);
    EXPECT_EQ(s.globals[15].text, "44");
    EXPECT_EQ(s.globals[15].value, 3);  // the schema default, not the text
    s.load(demo_config(R"(<opt active="TRUE">44</opt>)").get(), 3);
    EXPECT_TRUE(s.globals[15].active);
    EXPECT_EQ(s.globals[15].value, 44);
    // A malformed switch, or no element, keeps the typed value and the load goes on.
    s.load(demo_config(R"(<opt active="perhaps">bad</opt><i>8</i>)").get(), 3);
    EXPECT_EQ(s.globals[15].value, 44);
    EXPECT_EQ(s.globals[0].value, 8);
}

// Clear mode 0 appends to the existing items (2 + 2 = 4). Mode 1 replaces them, so a document with
// no rows empties the list.
TEST(SectionLoad, ClearModes) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    auto doc = demo_config("<row><name>a</name></row><row><name>b</name></row>");
    s.load(doc.get(), 3);
    s.load(doc.get(), 0);
    EXPECT_EQ(s.subsections[0].items.size(), 4U);
    s.load(doc.get(), 1);
    EXPECT_EQ(s.subsections[0].items.size(), 2U);
    s.load(demo_config("").get(), 1);
    EXPECT_TRUE(s.subsections[0].items.empty());
}

// A save and reload must keep the surrounding spaces of a string, a switched-off optional field
// with its text, the row order, and a disabled row's flag.
TEST(SectionSave, ReloadKeepsOrderTextsAndSwitches) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    s.load(demo_config(R"(<s> spaced, text </s><opt active="false">x</opt>)"
                       "<row><name>first</name></row><row><enabled>false</enabled>"
                       "<name>second</name></row>")
               .get(),
           3);
    // The ids are taken before the reload to show that loading creates new items.
    std::vector<int64_t> ids;
    for (const auto& item : s.subsections[0].items) ids.push_back(item.id_get());

    // The test supplies the filtrella root that save writes into and that the reload then looks
    // for.
    tinyxml2::XMLDocument out;
    out.InsertEndChild(out.NewElement("filtrella"));
    s.save(&out);
    s.load(&out, 3);
    EXPECT_EQ(s.globals[3].text, " spaced, text ");
    EXPECT_FALSE(s.globals[15].active);
    EXPECT_EQ(s.globals[15].text, "x");
    ASSERT_EQ(s.subsections[0].items.size(), 2U);
    EXPECT_EQ(s.subsections[0].items.front().fields[1].text, "first");
    EXPECT_EQ(s.subsections[0].items.back().fields[0].value, 0);
    EXPECT_NE(s.subsections[0].items.front().id_get(), ids[0]);
    EXPECT_EQ(s.item_find(s.subsections[0].items.back().id_get()), &s.subsections[0].items.back());
    EXPECT_EQ(s.item_find(ids[0]), nullptr);
}

// A document of another kind (found by fuzzing) is refused like a missing section.
TEST(SectionDocument, OtherRootIsRefusedNotAsserted) {
    // validate finds no demo section under the other root, so it reports success. load reports
    // Absent.
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    auto other = xml_doc("<other><demo/></other>");
    EXPECT_TRUE(s.validate(other.get()).ok());
    EXPECT_EQ(s.load(other.get(), 3), SectionLoad::Absent);
}

// Registration is keyed by name, and the later section replaces the earlier one. When second is
// destroyed, the entry is erased rather than handed back to first.
TEST(SectionRegistry, LaterRegistrationWins) {
    auto schema = xml_doc(kSchema);
    DemoSection first(*schema);
    section_register(first);
    {
        DemoSection second(*schema);
        section_register(second);
        EXPECT_EQ(Section::map.at("demo"), &second);
    }
    EXPECT_EQ(Section::map.count("demo"), 0U);
}

// A copied item gets its own id. The match patterns are tested against a field's name and its
// value; the row's name field has an empty value, which "^$" matches. An item of a subsection with
// no fields matches nothing, even with both patterns null.
TEST(ItemTest, CopiesTakeNewIdsAndMatch) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    Item a(s.subsections[0], nullptr);
    Item b(a);
    EXPECT_NE(a.id_get(), b.id_get());
    EXPECT_TRUE(a.match(nullptr, nullptr));
    auto name = reg_compile("^name$", 1);
    auto value = reg_compile("^$", 1);
    auto nothing = reg_compile("zzz", 1);
    EXPECT_TRUE(a.match(name.get(), value.get()));
    EXPECT_FALSE(a.match(name.get(), nothing.get()));
    Subsection empty;
    EXPECT_FALSE(Item(empty, nullptr).match(nullptr, nullptr));
}

// A refused text_set leaves the text as it was. The message uses the field's comment ("IR"), while
// load messages use its name ("ir"). 99 is outside the 0 to 23 range.
TEST(FieldTest, EditorTextSetRefusesBadText) {
    auto schema = xml_doc(kSchema);
    DemoSection s(*schema);
    Field& f = s.globals[10];
    EXPECT_FALSE(f.text_set("1,99"));
    EXPECT_EQ(f.text, "0,23");
    EXPECT_EQ(f.must_be_message(), "IR must be a couple of integers between 0 and 23 inclusive");
    EXPECT_TRUE(f.text_set("3,4"));
    EXPECT_EQ(f.value2, 4);
    Field& many = s.globals[5];
    EXPECT_FALSE(many.text_set("red,pink"));
    EXPECT_EQ(many.text, "green");
    EXPECT_EQ(many.must_be_message(),
              "Many must be a list of strings among these values : red,green,blue");
    EXPECT_FALSE(s.globals[4].text_set("pink"));
}

// A select field whose list is missing from its section can take no value at all.
TEST(ShippedSchema, EverySelectFieldHasItsList) {
    // Reads every section of the shipped schema, then checks each select-type field in the globals
    // and in each subsection layout. The count of select fields seen keeps the test from passing
    // with none found.
    const tinyxml2::XMLElement* sections = shipped_schema().FirstChildElement("section");
    ASSERT_NE(sections, nullptr);
    int seen = 0;
    for (const tinyxml2::XMLElement* e = sections->FirstChildElement(); e;
         e = e->NextSiblingElement()) {
        Result<SectionSchema, SchemaFault> read = section_schema_read(shipped_schema(), e->Name());
        ASSERT_TRUE(read.ok()) << read.message();
        std::vector<const FieldVector*> layouts{&read->globals};
        for (const Subsection& sub : read->subsections) layouts.push_back(&sub.fields);
        for (const FieldVector* fields : layouts)
            for (const Field& f : *fields) {
                if (!field_type_is_select(f.type)) continue;
                ++seen;
                EXPECT_FALSE(f.selection.empty()) << e->Name() << ": " << f.name;
            }
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
