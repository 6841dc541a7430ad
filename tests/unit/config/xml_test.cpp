// Configuration documents: the shipped default loads, saves reproducibly with mode 0600, and a
// flawed or unreadable file changes nothing.
#include "config/xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/general.h"
#include "config/network.h"
#include "config/profile.h"
#include "config_fixture.h"

namespace {

// Reads a whole file into a string so two saves can be compared byte for byte.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// The four sections of this subsystem built from the shipped schema, as at start-up.
class ConfigDocuments : public ::testing::Test {
protected:
    // The schema must be parsed before the sections are built, and the test stops if it cannot be.
    // The temporary directory carries the process id so concurrent runs do not share files.
    void SetUp() override {
        ASSERT_TRUE(section_xml_parse(source_path("etc/section.xml")).ok());
        general = std::make_unique<GeneralSection>();
        network = std::make_unique<NetworkSection>();
        ftp = std::make_unique<FtpSection>();
        profiles = std::make_unique<ProfileSection>();
        for (Section* s : std::initializer_list<Section*>{general.get(), network.get(), ftp.get(),
                                                          profiles.get()})
            section_register(*s);
        dir = std::filesystem::temp_directory_path() / ("frella-xml-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    // Resetting the loaded document lets each test start with none in force.
    void TearDown() override {
        std::filesystem::remove_all(dir);
        document.reset();
    }
    std::string path(const char* name) const { return (dir / name).string(); }

    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<NetworkSection> network;
    std::unique_ptr<FtpSection> ftp;
    std::unique_ptr<ProfileSection> profiles;
    std::filesystem::path dir;
};

TEST_F(ConfigDocuments, ShippedDefaultListensOnLoopback) {
    ASSERT_TRUE(config_load(3, source_path("etc/filtrella.xml")).ok());
    auto listens = network->listen_get();
    ASSERT_EQ(listens.size(), 1U);
    EXPECT_EQ(listens[0].address, "127.0.0.1");
    EXPECT_EQ(listens[0].port, 3128);
    ProfileContext c;
    EXPECT_TRUE(general->cportrange_check(c, 443));
    EXPECT_FALSE(general->cportrange_check(c, 22));
    EXPECT_GT(documentsynctime.load(), 0);
}

// A save is written with permission bits 0600. Saving what a save loaded gives the same bytes
// again, and disabled items and inactive fields stay in the saved text.
TEST_F(ConfigDocuments, RoundTripIsStable) {
    ASSERT_TRUE(config_load(3, source_path("etc/filtrella.xml")).ok());
    ASSERT_TRUE(config_save(path("one.xml")));
    struct stat st {};
    ASSERT_EQ(stat(path("one.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_TRUE(config_load(3, path("one.xml")).ok());
    ASSERT_TRUE(config_save(path("two.xml")));
    std::string one = file_text(path("one.xml"));
    EXPECT_EQ(one, file_text(path("two.xml")));
    EXPECT_NE(one.find(R"(<months active="false">january,december</months>)"), std::string::npos);
    EXPECT_NE(one.find("<enabled>false</enabled>"), std::string::npos);
}

// The middle listener is disabled, so listen_get returns only the two enabled ones, in file order.
// The subsection still holds all three items, which lets the disabled one survive the save.
TEST_F(ConfigDocuments, ItemOrderSurvivesRoundTrip) {
    std::ofstream(path("order.xml")) << "<filtrella><network>"
                                        "<listen><enabled>true</enabled><port>1</port></listen>"
                                        "<listen><enabled>false</enabled><port>2</port></listen>"
                                        "<listen><enabled>true</enabled><port>3</port></listen>"
                                        "</network></filtrella>";
    ASSERT_TRUE(config_load(3, path("order.xml")).ok());
    ASSERT_TRUE(config_save(path("saved.xml")));
    ASSERT_TRUE(config_load(3, path("saved.xml")).ok());
    auto listens = network->listen_get();
    ASSERT_EQ(listens.size(), 2U);
    EXPECT_EQ(listens[0].port, 1);
    EXPECT_EQ(listens[1].port, 3);
    EXPECT_EQ(network->subsections[0].items.size(), 3U);
}

// The network part of this file is valid but the general part is not. The load is refused as
// Invalid and no section takes the new values, so the listener stays at 3128.
TEST_F(ConfigDocuments, FlawedFileLeavesEverySectionInForce) {
    ASSERT_TRUE(config_load(3, source_path("etc/filtrella.xml")).ok());
    std::ofstream(path("bad.xml"))
        << "<filtrella><network><listen><enabled>true</enabled><port>9999</port></listen>"
           "</network><general><tls_verify>yes</tls_verify></general></filtrella>";
    Result<void, ConfigLoad> loaded = config_load(3, path("bad.xml"));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.kind(), ConfigLoad::Invalid);
    EXPECT_EQ(loaded.message(),
              "flawed XML file, section general, element : tls_verify must be true or false, "
              "but it is given value yes");
    ASSERT_EQ(network->listen_get().size(), 1U);
    EXPECT_EQ(network->listen_get()[0].port, 3128);
    // The document in force is still the one loaded before.
    EXPECT_NE(config_xml_text().find("<port>3128</port>"), std::string::npos);
}

// A truncated document, a document with another root element and a missing file are each refused
// as Unreadable with a message, and the listener already loaded stays.
TEST_F(ConfigDocuments, UnreadableFilesAreRefused) {
    ASSERT_TRUE(config_load(3, source_path("etc/filtrella.xml")).ok());
    std::ofstream(path("broken.xml")) << "<filtrella><network>";
    std::ofstream(path("other.xml")) << "<something/>";
    for (const char* name : {"broken.xml", "other.xml", "missing.xml"}) {
        Result<void, ConfigLoad> loaded = config_load(3, path(name));
        ASSERT_FALSE(loaded.ok()) << name;
        EXPECT_EQ(loaded.kind(), ConfigLoad::Unreadable) << name;
        EXPECT_FALSE(loaded.message().empty()) << name;
    }
    EXPECT_EQ(network->listen_get().size(), 1U);
}

// With no document loaded, a save still writes a file that loads; a save into a directory that
// does not exist returns false.
TEST_F(ConfigDocuments, SaveWithoutLoadedDocumentAndFailedSave) {
    ASSERT_TRUE(config_save(path("fresh.xml")));
    ASSERT_TRUE(config_load(3, path("fresh.xml")).ok());
    EXPECT_FALSE(config_save(path("no-such-dir/x.xml")));
}

// A schema file that cannot be read is reported as a failed parse.
TEST(SchemaFile, ParseErrorIsReported) {
    EXPECT_FALSE(section_xml_parse("/nonexistent/section.xml").ok());
}

}  // namespace
