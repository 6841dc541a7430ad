// General and FTP settings: layouts against the schema, entry selection and fallbacks.
#include "config/general.h"

#include <gtest/gtest.h>

#include "config_fixture.h"

namespace {

// Builds each section from the shipped schema and compares its fields with the module's own layout
// tables. For each position, expect_layout compares the count, the name and the type, so adding a
// field to only one side fails here. The item layout is checked against the first subsection
// alone.
TEST(GeneralSchema, LayoutsMatchSectionXml) {
    GeneralSection general(shipped_schema());
    expect_layout(general.globals, GeneralSection::global_layout(), "general globals");
    // The assert stops the test before the next line reads subsections[0], which an empty vector
    // could not supply.
    ASSERT_FALSE(general.subsections.empty());
    expect_layout(general.subsections[0].fields, GeneralSection::item_layout(), "general items");
    FtpSection ftp(shipped_schema());
    expect_layout(ftp.globals, FtpSection::global_layout(), "ftp globals");
}

// Makes an enabled entry whose profiles element holds the given text and whose other children come
// from rest. An empty profiles argument yields an empty profiles element.
std::string entry(const std::string& profiles, const std::string& rest) {
    return "<entry><enabled>true</enabled><profiles>" + profiles + "</profiles>" + rest +
           "</entry>";
}

// Splits a comma-separated list such as "staff,guest" into the context's profile list.
ProfileContext with_profiles(const std::string& names) {
    ProfileContext c;
    c.profiles = StringList(names, ',');
    return c;
}

TEST(GeneralSection, NoEntryGivesFallbacks) {
    GeneralSection general(shipped_schema());
    general.load(xml_doc("<filtrella><general/></filtrella>").get(), 3);
    ProfileContext c;
    // Starting every timeout at 5 shows that set_general_properties overwrites them: with no
    // entry, both timeout and keeptimeout end up at the fallback 60.
    c.ctimeout = c.timeout = c.keeptimeout = 5;
    EXPECT_EQ(general.set_general_properties(c), 60);
    EXPECT_EQ(c.timeout, 60);
    EXPECT_EQ(c.keeptimeout, 60);
    // A check with no settings to make it with does not pass.
    EXPECT_FALSE(general.cportrange_check(c, 8443));
    EXPECT_FALSE(general.compressout_get(c));
    EXPECT_EQ(general.via_get(c), 0);
    EXPECT_EQ(general.xforwardedfor_get(c), 0);
    EXPECT_EQ(general.maxdbuffer_get(c), 0U);
    EXPECT_FALSE(general.encodemime_check(c, "text/html"));
}

// The staff entry comes first, so a staff context stops there. A guest context does not match it
// and falls through to the second entry, whose profiles element is empty.
TEST(GeneralSection, FirstMatchingEntryApplies) {
    GeneralSection general(shipped_schema());
    general.load(xml_doc("<filtrella><general>" +
                         entry("staff",
                               "<ctimeout>5</ctimeout><cportrange>443</cportrange>"
                               "<encodemime>^text/</encodemime><via>true</via>") +
                         entry("",
                               "<ctimeout>7</ctimeout><cportrange>443,8443</cportrange>"
                               "<maxdbuffer>2M</maxdbuffer>") +
                         "</general></filtrella>")
                     .get(),
                 3);
    ProfileContext staff = with_profiles("staff");
    ProfileContext guest = with_profiles("guest");
    EXPECT_EQ(general.ctimeout_get(staff), 5);
    // Reading a value through ctimeout_get also stores it in the context.
    EXPECT_EQ(staff.ctimeout, 5);
    EXPECT_EQ(general.ctimeout_get(guest), 7);
    // Staff gets only its own port range, 443, even though the later entry lists 8443; entries are
    // not merged.
    EXPECT_FALSE(general.cportrange_check(staff, 8443));
    EXPECT_TRUE(general.cportrange_check(guest, 8443));
    EXPECT_TRUE(general.encodemime_check(staff, "text/html"));
    EXPECT_FALSE(general.encodemime_check(staff, "image/png"));
    EXPECT_EQ(general.via_get(staff), 1);
    // The "2M" suffix is read in binary units: 2 × 1024 × 1024 = 2097152 bytes.
    EXPECT_EQ(general.maxdbuffer_get(guest), 2U * 1024 * 1024);
}

// An entry that names no response limit gets the generous schema defaults; a negative rate
// counts as none.
TEST(GeneralSection, ResponseLimits) {
    GeneralSection general(shipped_schema());
    general.load(xml_doc("<filtrella><general>" + entry("staff", "") +
                         entry("",
                               "<response_timeout>5</response_timeout>"
                               "<response_rate>-3</response_rate>") +
                         "</general></filtrella>")
                     .get(),
                 3);
    // entry_get returns the whole matched entry as an optional. Staff's entry sets neither limit,
    // so it carries the schema values 3600 and 1024.
    std::optional<General> staff = general.entry_get(with_profiles("staff"));
    ASSERT_TRUE(staff);
    EXPECT_EQ(staff->response_timeout, 3600);
    EXPECT_EQ(staff->response_rate, 1024);
    std::optional<General> guest = general.entry_get(with_profiles("guest"));
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->response_timeout, 5);
    EXPECT_EQ(guest->response_rate, 0);
}

// An entry with no profiles element still applies to a context that has no profiles. The schema's
// default connect range then lets 443 through and turns 25 away.
TEST(GeneralSection, SchemaDefaultsAllowOnly443ForConnect) {
    GeneralSection general(shipped_schema());
    general.load(xml_doc("<filtrella><general><entry><enabled>true</enabled></entry>"
                         "</general></filtrella>")
                     .get(),
                 3);
    ProfileContext c;
    EXPECT_TRUE(general.cportrange_check(c, 443));
    EXPECT_FALSE(general.cportrange_check(c, 25));
}

TEST(GeneralSection, BrokenMimePatternCompressesNothing) {
    GeneralSection general(shipped_schema());
    general.load(xml_doc("<filtrella><general>" +
                         entry("", "<ctimeout>9</ctimeout><encodemime>(text</encodemime>") +
                         "</general></filtrella>")
                     .get(),
                 3);
    ProfileContext c;
    // The pattern "(text" has an unbalanced parenthesis. It matches nothing, not even the
    // identical string.
    EXPECT_FALSE(general.encodemime_check(c, "(text"));
    EXPECT_EQ(general.ctimeout_get(c), 9);  // the entry itself still applies
}

// Before any load, TLS verification is on and the trusted list is empty.
TEST(GeneralSection, GlobalsAndAddedSettings) {
    GeneralSection general(shipped_schema());
    EXPECT_TRUE(general.tls_verify_get());
    EXPECT_FALSE(general.trusted_proxy_check("127.0.0.1"));  // empty list trusts nobody
    general.load(xml_doc("<filtrella><general><hostname>proxy.example</hostname>"
                         "<poolsize>7</poolsize><tls_verify>false</tls_verify>"
                         "<trusted_proxies>10.0.0.1</trusted_proxies></general></filtrella>")
                     .get(),
                 3);
    EXPECT_EQ(general.hostname_get(), "proxy.example");
    EXPECT_EQ(general.poolsize_get(), 7);
    EXPECT_FALSE(general.tls_verify_get());
    // Trust needs an exact listed address, so neither a neighbouring IPv4 address nor the IPv6
    // loopback is trusted.
    EXPECT_TRUE(general.trusted_proxy_check("10.0.0.1"));
    EXPECT_FALSE(general.trusted_proxy_check("10.0.0.2"));
    EXPECT_FALSE(general.trusted_proxy_check("::1"));
}

// Before loading, sortfield reads 0. After loading, "descending" and "size" read back as 1 and 2,
// passive false reads as 0, and the unset password keeps its default.
TEST(FtpSection, Globals) {
    FtpSection ftp(shipped_schema());
    EXPECT_EQ(ftp.sortfield_get(), 0);
    ftp.load(xml_doc("<filtrella><ftp><passive>false</passive><timeout>30</timeout>"
                     "<ftpuser>anon</ftpuser><sortorder>descending</sortorder>"
                     "<sortfield>size</sortfield></ftp></filtrella>")
                 .get(),
             3);
    EXPECT_EQ(ftp.passive_get(), 0);
    EXPECT_EQ(ftp.timeout_get(), 30);
    EXPECT_EQ(ftp.ftpuser_get(), "anon");
    EXPECT_EQ(ftp.ftppassword_get(), "filtrella@");
    EXPECT_EQ(ftp.sortorder_get(), 1);
    EXPECT_EQ(ftp.sortfield_get(), 2);
}

}  // namespace
