// The DN cache export: one line per cached user, every value escaped so that a directory value
// can neither start a line of its own nor put markup into the document.
#include "web/interface_pages.h"

#include <gtest/gtest.h>

#include "auth/ldap.h"

namespace {

DnCacheEntry user(std::string login, std::string dn, std::vector<std::string> profiles) {
    DnCacheEntry e;
    e.login = std::move(login);
    e.dn = std::move(dn);
    e.domain = "example.org";
    for (auto& profile : profiles) e.profiles.push_back(std::move(profile));
    return e;
}

class LdapCacheExport : public ::testing::Test {
protected:
    void SetUp() override { dn_cache_replace(std::make_unique<DnCache>()); }
    void TearDown() override { dn_cache_replace(std::make_unique<DnCache>()); }
};

TEST_F(LdapCacheExport, OneEscapedLinePerUser) {
    dn_cache_publish({
        user("alice", "uid=alice,dc=example", {"uid=alice", "dc=example", "cn=staff"}),
        user("bob", "uid=bob", {}),
        user("<b>x</b>", "uid=x&y\tz\nmallory\tuid=root", {"cn=\"a\"", "cn='b'"}),
    });
    EXPECT_EQ(ldap_cache_export(),
              "&lt;b&gt;x&lt;/b&gt;\tuid=x&amp;y&#9;z&#10;mallory&#9;uid=root\t"
              "cn=&quot;a&quot;,cn=&#39;b&#39;\n"
              "alice\tuid=alice,dc=example\tuid=alice,dc=example,cn=staff\n"
              "bob\tuid=bob\n");
}

TEST_F(LdapCacheExport, GroupsStopAtTheLimitOnAWholeGroup) {
    const std::string big(kLdapCacheGroupsMax - 10, 'g');
    dn_cache_publish({user("carol", "uid=carol", {big, "cn=devs", "cn=toolong"})});
    EXPECT_EQ(ldap_cache_export(), "carol\tuid=carol\t" + big + ",cn=devs\n");
}

}  // namespace
