// Shared helpers of the configuration tests: the shipped schema and small documents.
#pragma once

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <memory>
#include <string>

inline std::string source_path(const std::string& relative) {
    return std::string(FRELLA_SOURCE_DIR) + "/" + relative;
}

/// The shipped schema, parsed once.
inline const tinyxml2::XMLDocument& shipped_schema() {
    static tinyxml2::XMLDocument* schema = [] {
        auto* doc = new tinyxml2::XMLDocument;
        EXPECT_EQ(doc->LoadFile(source_path("etc/section.xml").c_str()), tinyxml2::XML_SUCCESS);
        return doc;
    }();
    return *schema;
}

/// A document parsed from text.
inline std::unique_ptr<tinyxml2::XMLDocument> xml_doc(const std::string& text) {
    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    EXPECT_EQ(doc->Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return doc;
}

#include "config/section.h"

/// Holds a section's fields against its module's expected (position, name, type) table.
inline void expect_layout(const FieldVector& fields, const std::vector<FieldSpec>& expected,
                          const std::string& where) {
    ASSERT_EQ(fields.size(), expected.size()) << where;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].position, static_cast<int>(i)) << where;
        EXPECT_EQ(fields[i].name, expected[i].name) << where << " position " << i;
        EXPECT_STREQ(field_type_name(fields[i].type), field_type_name(expected[i].type))
            << where << " position " << i;
    }
}
