// The LDAP directory without a server: the layout, entry validity, the DN cache, the import
// buffer, filter escaping and user domains.
#include "auth/ldap.h"

#include <gtest/gtest.h>

#include "../config/config_fixture.h"
#include "auth/ldap_directory.h"
#include "http/connection.h"

namespace {

// Checks the ldap section's global fields and its directory subsection against the layouts
// LdapSection declares, using the schema that ships with the program.
TEST(LdapSchema, LayoutsMatchSectionXml) {
    LdapSection section(shipped_schema());
    expect_layout(section.globals, LdapSection::global_layout(), "ldap globals");
    // Exactly one directory subsection is expected, and the ASSERT stops the test before the index
    // below could read past an empty vector.
    ASSERT_EQ(section.subsections.size(), 1U);
    expect_layout(section.subsections[0].fields, LdapSection::item_layout(), "ldap directory");
}

// Builds an entry with every field set, so each validity case below differs from a valid entry by
// exactly one change.
LdapAuth complete_entry() {
    LdapAuth e;
    e.enabled = true;
    e.server = "127.0.0.1";
    e.server_port = 389;
    e.base_dn = "dc=example,dc=org";
    e.ldap_domain = "example.org";
    e.login_attributes = StringList("uid", ',');
    return e;
}

// Each case changes one field of a complete entry and states whether ldap_entry_valid must still
// accept it for the given proxy host.
TEST(LdapEntry, ValidOnlyWhenComplete) {
    struct Case {
        const char* what;
        void (*change)(LdapAuth&);
        const char* proxyhost;
        bool valid;
    };
    // The not_on_host cases show three things: the host name is compared ignoring case ("Proxy1"
    // against "proxy1" is rejected), another host's name leaves the entry valid, and an empty host
    // given with -H never excludes the entry.
    const Case cases[] = {
        {"complete", [](LdapAuth&) {}, "", true},
        {"disabled", [](LdapAuth& e) { e.enabled = false; }, "", false},
        {"no port", [](LdapAuth& e) { e.server_port = 0; }, "", false},
        {"no server", [](LdapAuth& e) { e.server.clear(); }, "", false},
        {"no base", [](LdapAuth& e) { e.base_dn.clear(); }, "", false},
        {"no domain", [](LdapAuth& e) { e.ldap_domain.clear(); }, "", false},
        {"no login attribute", [](LdapAuth& e) { e.login_attributes.clear(); }, "", false},
        {"not on this host", [](LdapAuth& e) { e.not_on_host = "Proxy1"; }, "proxy1", false},
        {"not on another host", [](LdapAuth& e) { e.not_on_host = "proxy2"; }, "proxy1", true},
        {"no -H given", [](LdapAuth& e) { e.not_on_host = "proxy1"; }, "", true},
    };
    // Each case starts from a fresh entry so that changes from earlier cases do not add up.
    for (const auto& c : cases) {
        LdapAuth e = complete_entry();
        c.change(e);
        EXPECT_EQ(ldap_entry_valid(e, c.proxyhost), c.valid) << c.what;
    }
}

// The URL takes its scheme from the ssl flag, and the connection key is built from that URL.
TEST(LdapEntry, UrlAndConnectionKeyNameTheTls) {
    LdapAuth e = complete_entry();
    EXPECT_EQ(e.url(), "ldap://127.0.0.1:389");
    e.ssl = true;
    e.ca_file = "/ca.pem";
    // With ssl set the scheme becomes ldaps while the host and port stay the same.
    EXPECT_EQ(e.url(), "ldaps://127.0.0.1:389");
    // The key adds the CA file after the URL, so two entries that differ only in their CA file get
    // different keys and never share a connection.
    EXPECT_EQ(e.connection_key(), "ldaps://127.0.0.1:389 ca=/ca.pem");
    e.ssl = false;
    e.starttls = false;
    // With neither ssl nor starttls the key is the bare URL, even though ca_file is still set.
    EXPECT_EQ(e.connection_key(), "ldap://127.0.0.1:389");
    e.server = "::1";
    // An IPv6 literal is put in brackets, so the colon before the port can still be told apart
    // from the address.
    EXPECT_EQ(e.url(), "ldap://[::1]:389");
}

// Each filter special character becomes a backslash and two hex digits: '*' becomes \2a, '('
// becomes \28, ')' becomes \29, the backslash becomes \5c and NUL becomes \00. A value such as
// "a)(uid=*", which would close the term and open a new one, stays literal text.
TEST(LdapFilter, UserValuesAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"alice", "alice"},
        {"*", "\\2a"},
        {"a)(uid=*", "a\\29\\28uid=\\2a"},
        {"back\\slash", "back\\5cslash"},
        {std::string("nul\0x", 5), "nul\\00x"},
        {"", ""},
    };
    // The NUL case is built with an explicit length of 5, because a plain literal would end at the
    // NUL. An empty value escapes to an empty string.
    for (const auto& [value, escaped] : cases) EXPECT_EQ(ldap_filter_escape(value), escaped);
}

TEST(LdapFilter, AlternativesWithAndWithoutUserFilter) {
    LdapAuth e = complete_entry();
    // Two login attributes give an OR of one equality term per attribute, in list order.
    e.login_attributes = StringList("uid,mail", ',');
    EXPECT_EQ(ldap_user_filter(e, "bob"), "(|(uid=bob)(mail=bob))");
    // The user filter is stored without its outer parentheses; the code wraps it and ANDs it with
    // the alternatives.
    e.user_filter = "&(objectClass=person)";
    EXPECT_EQ(ldap_user_filter(e, "bob"), "(&(objectClass=person)(|(uid=bob)(mail=bob)))");
}

// get_user_domain returns the kind of name and writes the domain it found: 1 for login@domain, 2
// for DOMAIN\login, 3 for a DN, where the domain runs from the first dc component to the end with
// its case kept, and 0 otherwise.
TEST(LdapNames, UserDomain) {
    struct Case {
        const char* name;
        int kind;
        const char* domain;
    };
    const Case cases[] = {
        {"alice@example.org", 1, "example.org"},
        {"EXAMPLE\\alice", 2, "EXAMPLE"},
        {"uid=alice,ou=people,DC=example,dc=org", 3, "DC=example,dc=org"},
        {"alice", 0, ""},
        {"a,b", 0, ""},
    };
    for (const auto& c : cases) {
        // The domain starts out as "old", so the kind 0 cases show that it is cleared to empty,
        // not left as it was.
        std::string domain = "old";
        EXPECT_EQ(get_user_domain(c.name, domain), c.kind) << c.name;
        EXPECT_EQ(domain, c.domain) << c.name;
    }
}

// The insertion time defaults to 100, the value the expiry test below measures its cutoffs
// against.
DnCacheEntry cached(const char* login, const char* dn, const char* domain, time_t at = 100) {
    DnCacheEntry e;
    e.inserted = at;
    e.login = login;
    e.dn = dn;
    e.domain = domain;
    return e;
}

TEST(LdapDnCache, KeyIgnoresCase) {
    // An empty name hashes to bucket 0, and the same letters in either case land in the same
    // bucket.
    EXPECT_EQ(dn_cache_key(kDnCacheBuckets, ""), 0U);
    EXPECT_EQ(dn_cache_key(kDnCacheBuckets, "alice"), dn_cache_key(kDnCacheBuckets, "ALICE"));
    // "A" is 65: 20*65 + (65 >> 4) + (65 >> 2) + 8111 = 9431, modulo 8111.
    EXPECT_EQ(dn_cache_key(kDnCacheBuckets, "a"), 9431U % 8111U);
    // Bytes above 127 count as negative values and never index past the table.
    EXPECT_LT(dn_cache_key(kDnCacheBuckets, "\xff\xfe"), kDnCacheBuckets);
}

// Two entries share the login "alice" but differ in domain. Which one a lookup finds depends on
// the domain part of the name.
TEST(LdapDnCache, NamesFindTheirDomain) {
    DnCache table;
    dn_cache_insert_unlocked(table, cached("alice", "uid=alice,dc=one", "one.org"));
    dn_cache_insert_unlocked(table, cached("alice", "uid=alice,dc=two", "TWO"));
    // A bare login, in any case, finds the entry inserted first. A domain given as "@two" or
    // "Two\" matches the stored "TWO" ignoring case, and "@one.org" matches the full domain.
    const std::pair<const char*, const char*> cases[] = {
        {"alice", "uid=alice,dc=one"},         {"ALICE", "uid=alice,dc=one"},
        {"alice@two", "uid=alice,dc=two"},     {"Two\\alice", "uid=alice,dc=two"},
        {"alice@one.org", "uid=alice,dc=one"},
    };
    for (const auto& [name, dn] : cases) {
        const DnCacheEntry* found = dn_cache_search_unlocked(table, name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(found->dn, dn) << name;
    }
    // A known login in a domain with no entry is a miss, not a fall-back to the bare login.
    EXPECT_EQ(dn_cache_search_unlocked(table, "alice@three"), nullptr);
    EXPECT_EQ(dn_cache_search_unlocked(table, "bob"), nullptr);
    // A purge needs both the login and the DN, and both are compared ignoring case. It returns the
    // number of entries removed, and afterwards a bare lookup falls through to the remaining
    // entry.
    EXPECT_EQ(dn_cache_purge_unlocked(table, "ALICE", "UID=alice,dc=one"), 1);
    EXPECT_EQ(dn_cache_search_unlocked(table, "alice")->dn, "uid=alice,dc=two");
}

TEST(LdapDnCache, ExpireRemovesOldEntries) {
    DnCache table;
    dn_cache_insert_unlocked(table, cached("old", "uid=old", "d", 100));
    dn_cache_insert_unlocked(table, cached("new", "uid=new", "d", 200));
    // With age 50 and now 150 the cutoff is 100. The entry inserted at 100 goes, because it is not
    // later than the cutoff, while the one inserted at 200 stays.
    EXPECT_EQ(dn_cache_expire(table, 50, 150), 1);
    EXPECT_EQ(dn_cache_search_unlocked(table, "old"), nullptr);
    EXPECT_NE(dn_cache_search_unlocked(table, "new"), nullptr);
    // Age 0 at now 200 puts the cutoff at 200, so the newer entry goes too and the count is 1.
    EXPECT_EQ(dn_cache_expire(table, 0, 200), 1);
}

TEST(LdapImportBuffer, ProfilesAreDnComponentsAndGroupsOnce) {
    LdapGroupPool pool;
    const std::string alice = "uid=alice,ou=people,dc=example,dc=org";
    pool.user_insert("alice", alice, "example.org");
    // A repeat of the same login and DN is not added again, even though its domain differs in
    // case.
    pool.user_insert("alice", alice, "EXAMPLE.ORG");  // the same record again
    pool.user_insert("carol", "uid=carol,ou=people,dc=example,dc=org", "example.org");
    ASSERT_EQ(pool.users().size(), 2U);
    // A user's profiles begin as the components of their own DN.
    EXPECT_EQ(pool.users()[0].profiles.join(","), alice);
    // groupOfNames names its members by DN, posixGroup by login.
    pool.group_insert(alice, "cn=staff,ou=groups,dc=example,dc=org", "example.org");
    // Inserting the same group twice adds its components only once.
    pool.group_insert(alice, "cn=staff,ou=groups,dc=example,dc=org", "example.org");
    // The member is matched against logins ignoring case, so "CAROL" reaches carol.
    pool.group_insert("CAROL", "cn=devs,ou=groups,dc=example,dc=org", "example.org");
    // A group from another domain is not applied, and a group with an empty DN adds nothing.
    pool.group_insert("carol", "cn=other,ou=groups,dc=example,dc=org", "elsewhere.org");
    pool.group_insert("carol", "", "example.org");
    // Only the group components not already in the profiles are appended. The dc parts of
    // cn=staff's DN are already there, so just cn=staff and ou=groups follow alice's own DN.
    EXPECT_EQ(pool.users()[0].profiles.join(","),
              "uid=alice,ou=people,dc=example,dc=org,cn=staff,ou=groups");
    EXPECT_EQ(pool.users()[1].profiles.join(","),
              "uid=carol,ou=people,dc=example,dc=org,cn=devs,ou=groups");
}

TEST(LdapDnCache, PublishedUsersAreListedOnceEach) {
    LdapGroupPool pool;
    pool.user_insert("alice", "uid=alice,dc=example,dc=org", "example.org");
    pool.group_insert("alice", "cn=staff,dc=example,dc=org", "example.org");
    pool.user_insert("Bob", "uid=bob,dc=example,dc=org", "example.org");
    // take() hands the collected users over as one batch to be published into the process-wide
    // cache.
    auto users = pool.take();
    dn_cache_publish(users);
    dn_cache_publish(users);  // a second import replaces, it does not add
    // Rows keep the order of insertion and the login's own case ("Bob").
    auto rows = dn_cache_rows();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].login, "alice");
    EXPECT_EQ(rows[0].profiles.join(","), "uid=alice,dc=example,dc=org,cn=staff");
    EXPECT_EQ(rows[1].login, "Bob");
    // dn_cache_find matches the login ignoring case, and update_dn_cache removes the entry it
    // finds and returns the count removed.
    ASSERT_TRUE(dn_cache_find("bob").has_value());
    EXPECT_EQ(update_dn_cache("bob"), 1);
    EXPECT_FALSE(dn_cache_find("bob").has_value());
    // Installing an empty table clears the process-wide cache, so tests that run later start
    // without these rows.
    dn_cache_replace(std::make_unique<DnCache>());
    EXPECT_TRUE(dn_cache_rows().empty());
}

// The authentication service names users as "DOMAIN\\login" or "login@domain": the entry
// removed is the one a lookup of that name finds, so the admission after it asks the directory.
TEST(LdapDnCache, RemovingANamedUserTakesTheEntryItsLookupFinds) {
    // The process-wide cache may still hold rows from earlier tests, so it is emptied before
    // publishing.
    dn_cache_replace(std::make_unique<DnCache>());
    dn_cache_publish({cached("alice", "uid=alice,dc=one", "one.org"),
                      cached("alice", "uid=alice,dc=two", "TWO")});
    // No entry exists in domain three, so nothing is removed and both alice entries stay.
    EXPECT_EQ(update_dn_cache("alice@three"), 0);
    // The domain "two" matches "TWO" ignoring case, so only that entry goes and a bare lookup now
    // finds the other one.
    EXPECT_EQ(update_dn_cache("two\\ALICE"), 1);
    EXPECT_FALSE(dn_cache_find("alice@two").has_value());
    EXPECT_EQ(dn_cache_find("alice")->dn, "uid=alice,dc=one");
    // The domain "one.org" matches the remaining entry, whose removal leaves the cache empty.
    EXPECT_EQ(update_dn_cache("Alice@one.org"), 1);
    EXPECT_TRUE(dn_cache_rows().empty());
}

TEST(LdapSectionOff, NothingIsLookedUpOrVerified) {
    LdapSection section(shipped_schema());
    // With the section disabled, a lookup must report nothing and must also clear whatever an
    // earlier request left on the connection.
    section.load(xml_doc("<filtrella><ldap><enabled>false</enabled></ldap></filtrella>").get(), 3);
    auto connection = connection_new();
    connection->ldap_dn = "uid=stale";
    connection->ldap_profiles.push_back("stale");
    EXPECT_FALSE(set_connection_dn(section, "alice", *connection));
    EXPECT_TRUE(connection->ldap_dn.empty());
    EXPECT_TRUE(connection->ldap_profiles.empty());
    // A disabled section gives NoVerdict, not a rejection.
    EXPECT_EQ(auth_ldap(section, *connection, "alice", "pw"), DirectoryVerdict::NoVerdict);
}

TEST(LdapSectionOn, ALookupSaysWhetherTheUserWasFound) {
    LdapSection section(shipped_schema());
    section.load(xml_doc("<filtrella><ldap><enabled>true</enabled></ldap></filtrella>").get(), 3);
    DnCacheEntry alice;
    alice.login = "alice";
    alice.dn = "uid=alice,dc=example";
    alice.profiles = StringList("uid=alice,dc=example", ',');
    dn_cache_replace(std::make_unique<DnCache>());
    // The published profiles are what a successful lookup copies onto the connection.
    dn_cache_publish({alice});
    auto connection = connection_new();
    // The name is matched ignoring case, and on a hit the DN and profiles are copied onto the
    // connection.
    EXPECT_TRUE(set_connection_dn(section, "ALICE", *connection));
    EXPECT_EQ(connection->ldap_dn, "uid=alice,dc=example");
    EXPECT_EQ(connection->ldap_profiles, alice.profiles);
    // No directory entry can be asked about an unknown name: not found, nothing left behind.
    EXPECT_FALSE(set_connection_dn(section, "nobody-known", *connection));
    EXPECT_TRUE(connection->ldap_dn.empty());
    EXPECT_TRUE(connection->ldap_profiles.empty());
    // The cache is emptied again so that alice does not remain visible to tests that run later.
    dn_cache_replace(std::make_unique<DnCache>());
}

/// A pooled connection without a handle: the pool's bookkeeping is all that is tested.
LdapConnectionPtr unopened(const char* key, const char* bound) {
    // The key and the bound DN are the only fields the pool's bookkeeping reads in the test below.
    auto c = std::make_unique<LdapConnection>();
    c->key = key;
    c->bound = bound;
    return c;
}

// Three connections: two share key a, one bound as alice and one as the service identity spelled
// with an upper-case CN, and a third uses key b.
TEST(LdapPoolKeys, SearchesGetOnlyTheServiceIdentity) {
    LdapPool pool;
    const std::string service = "cn=proxy,dc=example,dc=org";
    pool.add(unopened("ldap://a:389", "uid=alice,dc=example,dc=org"));
    pool.add(unopened("ldap://a:389", "CN=proxy,dc=example,dc=org"));
    pool.add(unopened("ldap://b:389", "cn=proxy,dc=example,dc=org"));
    // The bound DN is compared with the service DN ignoring case. A connection that is found is
    // taken out of the pool and is marked as not fresh.
    auto first = pool.find("ldap://a:389", &service);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bound, "CN=proxy,dc=example,dc=org");
    EXPECT_FALSE(first->fresh);
    EXPECT_FALSE(pool.find("ldap://a:389", &service));  // alice's is never handed out for it
    // A null identity accepts a connection bound as anyone, so alice's connection is handed out
    // here.
    auto any = pool.find("ldap://a:389", nullptr);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->bound, "uid=alice,dc=example,dc=org");
    EXPECT_FALSE(pool.find("ldap://c:389", nullptr));
    // Only b's connection remains, because every connection that was found was removed from the
    // pool.
    EXPECT_EQ(pool.size(), 1U);
    EXPECT_EQ(pool.clean(false, 3600), 0);  // young connections stay
    // With the first argument true and an age of 0, the remaining connection is removed even
    // though it is young.
    EXPECT_EQ(pool.clean(true, 0), 1);
    EXPECT_EQ(pool.size(), 0U);
}

}  // namespace
