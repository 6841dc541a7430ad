// The configuration editor: browsing every section, editing its global fields, and adding,
// editing, deleting, cloning and moving the items of its subsections, in memory. It works on
// any section through the framework's fields and never knows what a section means.
#pragma once

#include <string>
#include <vector>

#include "config/section.h"
#include "web/interface.h"

/// The "/config" page.
void interface_page_config(InterfacePage& page);

/// Appends the form widgets of one field at position n.
void editor_field_widget(std::string& out, const Field& field, int n);
/// Reads the form's values into fields (a copy the caller keeps only without messages): one
/// "<label> must be <phrase>" message per field that does not take its value. A password field
/// submitted as its mask keeps its value.
std::vector<std::string> editor_fields_read(FieldVector& fields, const CGIMap& args);
/// Applies the change the form asks for to the section: its messages (empty on success). Holds
/// the configuration document's lock, then the section's write lock, for the change and the
/// update() that follows.
std::vector<std::string> editor_action(Section& section, const CGIMap& args);
/// The section's page: heading, globals form, subsections with their matching items.
void editor_section(std::string& out, Section& section, const CGIMap& args,
                    const std::vector<std::string>& errors, bool admin);
/// The add/edit dialog of one item.
void editor_dialog(std::string& out, Section& section, const CGIMap& args,
                   const std::vector<std::string>& errors);
