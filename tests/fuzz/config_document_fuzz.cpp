// Fuzz target: a configuration document, checked and loaded by every section built from the
// shipped schema. A document either validates and loads or is refused with a message.
#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/access.h"
#include "config/general.h"
#include "config/network.h"
#include "config/profile.h"
#include "config/section.h"
#include "templates/template.h"
#include "upstream/forward.h"

namespace {

std::vector<std::unique_ptr<Section>> build_sections() {
    static tinyxml2::XMLDocument schema;
    schema.LoadFile(FRELLA_SOURCE_DIR "/etc/section.xml");
    std::vector<std::unique_ptr<Section>> sections;
    sections.push_back(std::make_unique<AccessSection>(schema));
    sections.push_back(std::make_unique<GeneralSection>(schema));
    sections.push_back(std::make_unique<NetworkSection>(schema));
    sections.push_back(std::make_unique<FtpSection>(schema));
    sections.push_back(std::make_unique<ProfileSection>(schema));
    sections.push_back(std::make_unique<TemplateSection>(schema));
    sections.push_back(std::make_unique<ForwardSection>(schema));
    return sections;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<std::unique_ptr<Section>> sections = build_sections();
    tinyxml2::XMLDocument document;
    if (document.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS)
        return 0;
    for (const auto& section : sections) {
        if (!section->validate(&document).ok()) continue;  // refused, with its message
        // Without an element for this section (SectionLoad::Absent) it keeps what it had.
        section->load(&document, 3);
    }
    return 0;
}
