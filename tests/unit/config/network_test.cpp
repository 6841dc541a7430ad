// Network section (configuration side): layouts against the schema, listening entries, the
// connection caps and the outgoing address choice.
#include "config/network.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace {

// Compares the field layouts the section code declares with the ones read from the shipped schema.
// The schema must give exactly two subsections, listen first and interface second, because each
// index is checked against its own layout.
TEST(NetworkSchema, LayoutsMatchSectionXml) {
    NetworkSection network(shipped_schema());
    expect_layout(network.globals, NetworkSection::global_layout(), "network globals");
    ASSERT_EQ(network.subsections.size(), 2U);
    expect_layout(network.subsections[0].fields, NetworkSection::listen_layout(), "listen");
    expect_layout(network.subsections[1].fields, NetworkSection::interface_layout(), "interface");
}

TEST(NetworkSection, ListenEntriesAndInterfaces) {
    NetworkSection network(shipped_schema());
    network.load(xml_doc("<filtrella><network>"
                         "<listen><enabled>true</enabled><port>3128</port>"
                         "<address>127.0.0.1</address></listen>"
                         "<listen><enabled>false</enabled><port>8080</port></listen>"
                         "<listen><enabled>true</enabled></listen>"
                         "<listen><enabled>true</enabled><port>8081</port></listen>"
                         "<interface><enabled>true</enabled><profiles>dmz</profiles>"
                         "<address>10.1.2.3</address></interface>"
                         "<interface><enabled>true</enabled><address>bogus</address></interface>"
                         "</network></filtrella>")
                     .get(),
                 3);
    // Of the four listen entries only two come back. The disabled entry on 8080 and the enabled
    // one with no port are dropped, and the rest keep document order.
    auto listens = network.listen_get();
    ASSERT_EQ(listens.size(), 2U);
    EXPECT_EQ(listens[0].port, 3128);
    EXPECT_EQ(listens[0].address, "127.0.0.1");
    EXPECT_EQ(listens[1].port, 8081);
    // A listen entry with no address element yields an empty string.
    EXPECT_EQ(listens[1].address, "");

    ProfileContext dmz;
    dmz.profiles = StringList("dmz", ',');
    // The "dmz" profile picks the first interface, and its address comes back as one host-order
    // integer: 10<<24 | 1<<16 | 2<<8 | 3 = 0x0A010203.
    EXPECT_EQ(network.interface_select(dmz), 0x0A010203U);
    EXPECT_EQ(network.interface_select(ProfileContext{}), 0U);  // unparsable: any address
}

TEST(NetworkSection, ConnectionCaps) {
    NetworkSection network(shipped_schema());
    // With nothing loaded, update() leaves each cap at 0. A 0 cap means the value is derived
    // rather than configured.
    network.update();
    EXPECT_EQ(network.limits_get().total, 0);  // derived from the descriptor limit
    EXPECT_EQ(network.limits_get().per_address, 0);
    EXPECT_EQ(network.client_pool_max_get(), 0);
    // The per-address cap is negative on purpose, to show how values below zero are read; the
    // other two caps pass through as given.
    network.load(xml_doc("<filtrella><network><max_connections>500</max_connections>"
                         "<max_connections_per_address>-4</max_connections_per_address>"
                         "<client_pool_max>2000</client_pool_max>"
                         "</network></filtrella>")
                     .get(),
                 3);
    EXPECT_EQ(network.limits_get().total, 500);
    EXPECT_EQ(network.limits_get().per_address, 0);  // below 0 reads as derived
    EXPECT_EQ(network.client_pool_max_get(), 2000);
}

}  // namespace
