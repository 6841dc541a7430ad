// Access control: the layout against the schema, list order and entry matching, and the
// authentication stage's answers and records.
#include "auth/access.h"

#include <gtest/gtest.h>

#include <string>

#include "../config/config_fixture.h"
#include "auth/password_cache.h"
#include "config/general.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/filebuf.h"
#include "runtime/base64.h"
#include "runtime/options.h"

namespace {

/// One entry element: tag is "allow" or "deny", body its field elements.
std::string item(const std::string& tag, const std::string& comment, const std::string& body) {
    // Entries are always enabled. The comment text is what verdict returns when that entry
    // decides.
    return "<" + tag + "><enabled>true</enabled><comment>" + comment + "</comment>" + body + "</" +
           tag + ">";
}

std::string addresses(const std::string& ranges) {
    return "<client_addresses>" + ranges + "</client_addresses>";
}
const std::string kAuth = "<authenticate>true</authenticate>";
// These seven rights together give access_flags 0x7F in the tests below.
const std::string kAllRights =
    "<access_flags>interface,proxy,transparent,hostheader,connect,bypass,urlcommands"
    "</access_flags>";

/// An access section loaded from the entries.
struct Fixture {
    AccessSection section{shipped_schema()};

    // allow_first goes into the order element. The tests show that with no entries, false admits
    // by the default entry and true refuses. The constructor also sets the proxy host that appears
    // as the Basic realm and initialises the password cache. The destructor clears the host so
    // later tests do not see it.
    Fixture(bool allow_first, const std::string& items, bool ntlm = false) {
        std::string doc = std::string("<filtrella><access><order>") +
                          (allow_first ? "true" : "false") + "</order><ntlm_enabled>" +
                          (ntlm ? "true" : "false") + "</ntlm_enabled>" + items +
                          "</access></filtrella>";
        section.load(xml_doc(doc).get(), 3);
        options_edit().proxyhost = "proxy.test";
        password_cache_init();
    }
    ~Fixture() { options_edit().proxyhost.clear(); }

    /// The comment of the entry check admits with, "default", or "refused".
    std::string verdict(const ClientConnection& c, const std::string* user = nullptr,
                        const std::string* password = nullptr) {
        const auto settings = section.settings();
        // A null entry means refused. The default entry is recognised by its address, not by its
        // comment.
        const Access* entry = settings->check(c, access_client(c), user, password);
        if (entry == nullptr) return "refused";
        if (entry == &AccessSection::default_entry()) return "default";
        return entry->comment;
    }
};

std::unique_ptr<ClientConnection> client(const std::string& ip,
                                         const std::string& request_text =
                                             "GET http://a.test/ HTTP/1.1\r\n"
                                             "Host: a.test\r\n\r\n") {
    auto c = connection_new();
    c->ip = ip;
    c->interface = "127.0.0.1";
    c->port = 3128;
    c->txn.request = http_header_parse_request(request_text);
    EXPECT_TRUE(c->txn.request) << request_text;
    c->txn.logentry.reset();
    return c;
}

// Splits the pair at its first colon. The header name can be changed to send origin-style
// Authorization.
std::string with_basic(const std::string& credentials,
                       const std::string& header = "Proxy-Authorization") {
    return "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n" + header + ": " +
           basic_credentials(credentials.substr(0, credentials.find(':')),
                             credentials.substr(credentials.find(':') + 1)) +
           "\r\n\r\n";
}

// Keeps every value of a repeated header, in header order, so the order of challenges can be
// compared.
std::vector<std::string> header_values(const HttpHeader& h, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& line : h.headers)
        if (line.name == name) out.push_back(line.value);
    return out;
}

TEST(AccessSchema, LayoutsMatchSectionXml) {
    AccessSection section(shipped_schema());
    // The shipped schema must hold exactly an allow list and then a deny list, and each must have
    // the item layout.
    expect_layout(section.globals, AccessSection::global_layout(), "access globals");
    ASSERT_EQ(section.subsections.size(), 2U);
    EXPECT_EQ(section.subsections[0].name, "allow");
    EXPECT_EQ(section.subsections[1].name, "deny");
    for (const auto& sub : section.subsections)
        expect_layout(sub.fields, AccessSection::item_layout(), "access " + sub.name);
}

TEST(AccessCheck, OrdersAndEmptyLists) {
    auto c = client("10.1.2.3");
    EXPECT_EQ(Fixture(false, "").verdict(*c), "default");
    EXPECT_EQ(Fixture(true, "").verdict(*c), "refused");
    Fixture f(true, item("allow", "ten", addresses("10.0.0.0-10.255.255.255")) +
                        item("allow", "local", addresses("127.0.0.1")) +
                        item("deny", "bad", addresses("10.1.2.3")));
    EXPECT_EQ(f.verdict(*c), "refused");
    EXPECT_EQ(f.verdict(*client("10.9.9.9")), "ten");
    EXPECT_EQ(f.verdict(*client("127.0.0.1")), "local");
    EXPECT_EQ(f.verdict(*client("192.168.0.1")), "refused");
}

// Credentials nobody has verified never take a client past a deny entry, in either order.
TEST(AccessCheck, UnverifiedCredentialsDoNotEscapeDenyEntries) {
    const std::string user = "anything", password = "x";
    Fixture deny_first(false, item("deny", "all", "") + item("allow", "login", kAuth));
    auto c = client("10.0.0.1");
    // The authenticating entry is returned so the stage can ask for a login. The supplied but
    // unverified pair changes nothing.
    EXPECT_EQ(deny_first.verdict(*c), "login");
    EXPECT_EQ(deny_first.verdict(*c, &user, &password), "login");

    Fixture allow_first(true, item("allow", "net", addresses("10.0.0.0-10.0.0.255")) +
                                  item("deny", "banned", addresses("10.0.0.1")));
    EXPECT_EQ(allow_first.verdict(*c), "refused");
    EXPECT_EQ(allow_first.verdict(*c, &user, &password), "refused");

    // A deny entry for a verified user applies to that user only.
    Fixture by_user(true, item("allow", "login", kAuth) +
                              item("deny", "no-eve", kAuth + "<entry_user>^eve$</entry_user>"));
    const std::string bob = "bob", eve = "eve";
    // The entry_user pattern ^eve$ denies only eve, so bob still reaches the login entry.
    EXPECT_EQ(by_user.verdict(*c, &bob, &password), "login");
    EXPECT_EQ(by_user.verdict(*c, &eve, &password), "refused");
}

TEST(AccessCheck, UserAndPasswordConditions) {
    Fixture f(true, item("allow", "fixed",
                         "<entry_user>bob</entry_user>"
                         "<entry_password>pw1</entry_password>") +
                        item("allow", "anon", addresses("10.0.0.0-10.0.0.255")) +
                        item("allow", "staff", kAuth + "<entry_user>^staff-</entry_user>"));
    auto c = client("10.0.0.1");
    std::string bob = "bob", pw1 = "pw1", other = "other", staff = "staff-ann", carl = "carl";
    // With no credentials, the first entry is chosen so that the client is challenged for its
    // fixed pair, even though "anon" would cover the address.
    EXPECT_EQ(f.verdict(*c), "fixed");  // anonymous: challenged for the fixed pair
    EXPECT_EQ(f.verdict(*c, &bob, &pw1), "fixed");
    // Another password, or a name-less entry, never matches supplied credentials.
    EXPECT_EQ(f.verdict(*c, &bob, &other), "refused");
    // "staff-ann" matches the ^staff- pattern of an authenticating entry, so the password is not
    // compared here.
    EXPECT_EQ(f.verdict(*c, &staff, &other), "staff");
    EXPECT_EQ(f.verdict(*c, &carl, &other), "refused");
}

TEST(AccessCheck, InterfacePatterns) {
    struct Case {
        const char* pattern;
        bool matches;
    } cases[] = {
        {"*:*", true},
        {"*:3128", true},
        {"127.0.0.1:*", true},
        {"127.0.0.1:3128", true},
        {"127.0.0.1:3129", false},
        {"127.0.0.2:*", false},
        {"127.0.0.1", false},
        {"*:31x", false},
        {"0127.000.000.001:*", false},
        {"[::1]:*", false},
    };
    auto c = client("10.0.0.1");
    for (const auto& k : cases) {
        Fixture f(true,
                  item("allow", "it", std::string("<interfaces>") + k.pattern + "</interfaces>"));
        EXPECT_EQ(f.verdict(*c), k.matches ? "it" : "refused") << k.pattern;
    }
    // An IPv6 interface is named in brackets.
    auto c6 = client("::1");
    // The interface is set to an IPv6 address, so only bracketed IPv6 patterns can match it.
    c6->interface = "::1";
    for (const auto& k :
         {std::pair{"[::1]:3128", true}, std::pair{"[::1]:*", true}, std::pair{"::1:3128", false},
          std::pair{"[::2]:*", false}, std::pair{"127.0.0.1:*", false}}) {
        Fixture f(true,
                  item("allow", "it",
                       std::string("<interfaces>") + k.first + "</interfaces>" + addresses("::1")));
        EXPECT_EQ(f.verdict(*c6), k.second ? "it" : "refused") << k.first;
    }
}

// An IPv6 client matches IPv6 ranges only, whatever IPv4 ranges an entry lists.
TEST(AccessCheck, Ipv6Clients) {
    Fixture f(true, item("allow", "v4", addresses("0.0.0.0-255.255.255.255")) +
                        item("allow", "v6", addresses("fd00::/8")));
    // A range covering all of IPv4 does not cover an IPv6 client.
    EXPECT_EQ(f.verdict(*client("fd12::5")), "v6");
    EXPECT_EQ(f.verdict(*client("10.0.0.1")), "v4");
    EXPECT_EQ(f.verdict(*client("2001:db8::1")), "refused");
}

// X-Forwarded-For counts only from a trusted proxy, and a malformed one admits nobody.
TEST(AccessCheck, ForwardedAddresses) {
    GeneralSection general(shipped_schema());
    general.load(xml_doc("<filtrella><general><trusted_proxies>127.0.0.9</trusted_proxies>"
                         "</general></filtrella>")
                     .get(),
                 3);
    // Installs the general section that holds the trusted proxy. It is removed at the end so later
    // tests see no trusted proxies.
    connection_set_sections(&general, nullptr);
    Fixture f(false, item("deny", "outside", addresses("192.168.0.0-192.168.255.255")));
    auto request = [](const std::string& xff) {
        return "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: " + xff +
               "\r\n\r\n";
    };
    EXPECT_EQ(f.verdict(*client("127.0.0.9", request("192.168.1.1"))), "refused");
    EXPECT_EQ(f.verdict(*client("127.0.0.9", request("10.0.0.1, 192.168.1.1"))), "refused");
    EXPECT_EQ(f.verdict(*client("127.0.0.9", request("192.168.1.1, 10.0.0.1"))), "default");
    EXPECT_EQ(f.verdict(*client("127.0.0.9", request("not-an-address"))), "refused");
    // An untrusted peer's header is ignored.
    EXPECT_EQ(f.verdict(*client("192.168.7.7", request("10.0.0.1"))), "refused");
    EXPECT_EQ(f.verdict(*client("10.0.0.5", request("192.168.1.1"))), "default");
    connection_set_sections(nullptr, nullptr);
}

TEST(AccessAuth, ChallengesAndRefusals) {
    Fixture f(true, item("allow", "login", kAuth), true);
    auto c = client("10.0.0.1");
    // With NTLM enabled, the 407 carries three challenges in a fixed order: Negotiate, NTLM, then
    // Basic with the proxy host as realm. The client connection is not kept alive.
    ASSERT_EQ(access_auth(&f.section, c.get(), nullptr), Verdict::Stop);
    ASSERT_TRUE(c->txn.response);
    EXPECT_EQ(c->txn.response->status, 407);
    EXPECT_EQ(header_values(*c->txn.response, "Proxy-Authenticate"),
              (std::vector<std::string>{"Negotiate", "NTLM", "Basic realm=\"proxy.test\""}));
    EXPECT_FALSE(c->keepalive_client);
    EXPECT_EQ(c->txn.logentry.status, 407);
    EXPECT_EQ(c->txn.logentry.filter_name, "access-restrictions");
    EXPECT_EQ(c->txn.logentry.filter_reason, "Proxy Authentication Required");
    EXPECT_EQ(c->txn.variables["FILTER"], "access-restrictions");

    // Origin form: 401; an Authorization meant for another host is no login.
    auto origin = client("10.0.0.1", "GET / HTTP/1.1\r\nHost: elsewhere.test\r\nAuthorization: " +
                                         basic_credentials("bob", "pw") + "\r\n\r\n");
    // The pair is already accepted in the cache, so the 401 comes only from the header naming
    // another host, not from a bad password.
    update_password_cache("bob", "pw", PasswordStatus::Accepted);
    ASSERT_EQ(access_auth(&f.section, origin.get(), nullptr), Verdict::Stop);
    EXPECT_EQ(origin->txn.response->status, 401);
    EXPECT_EQ(header_values(*origin->txn.response, "WWW-Authenticate").back(),
              "Basic realm=\"proxy.test\"");
    EXPECT_EQ(origin->txn.logentry.status, 401);

    // No entries and allow first: the client is refused with a 403 and an "Access denied" body,
    // even for a HEAD request.
    Fixture none(true, "");
    auto refused = client("10.0.0.1", "HEAD http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    ASSERT_EQ(access_auth(&none.section, refused.get(), nullptr), Verdict::Stop);
    EXPECT_EQ(refused->txn.response->status, 403);
    ASSERT_TRUE(refused->txn.body);
    EXPECT_NE(refused->txn.body->view().find("Access denied"), std::string_view::npos);
    EXPECT_EQ(refused->txn.logentry.status, 403);
    EXPECT_EQ(refused->txn.logentry.filter_name, "access-section");
    EXPECT_EQ(refused->txn.logentry.filter_reason, "access policy restrictions");
    EXPECT_STREQ(refused->txn.logentry.cachecode(), "TCP_DENIED");
}

TEST(AccessAuth, BasicLoginsThroughTheCache) {
    Fixture f(false, item("deny", "all", "") +
                         item("allow", "login",
                              kAuth + kAllRights + "<add_profiles>staff</add_profiles>"));
    // Both answers are put in the cache first, so the stage answers without asking PAM.
    update_password_cache("bob", "right", PasswordStatus::Accepted);
    update_password_cache("bob", "wrong", PasswordStatus::Rejected);

    auto good = client("10.0.0.1", with_basic("bob:right"));
    EXPECT_EQ(access_auth(&f.section, good.get(), nullptr), Verdict::Continue);
    EXPECT_EQ(good->auth_flags & AUTH_PENDING, 0U);
    // A verified login sets the identity to user@address, grants the entry's rights and profiles,
    // and leaves the log status at 0.
    EXPECT_EQ(good->identity, "bob@10.0.0.1");
    EXPECT_EQ(good->txn.access_flags, 0x7F);
    EXPECT_TRUE(good->profiles.has("staff"));
    EXPECT_EQ(good->txn.logentry.status, 0);

    // Both verdicts come from the cache, so no PAM service is asked.
    update_password_cache("anything", "x", PasswordStatus::Rejected);
    for (const char* bad : {"bob:wrong", "anything:x"}) {
        auto c = client("10.0.0.1", with_basic(bad));
        c->identity = "earlier@10.0.0.1";
        EXPECT_EQ(access_auth(&f.section, c.get(), nullptr), Verdict::Stop) << bad;
        EXPECT_EQ(c->txn.response->status, 407) << bad;
        // A refused login leaves the earlier identity alone and logs the user as "-".
        EXPECT_EQ(c->identity, "earlier@10.0.0.1") << bad;
        EXPECT_EQ(c->txn.logentry.username, "-") << bad;
    }
}

TEST(AccessAuth, UnusableHeadersCountAsNoLogin) {
    Fixture f(true, item("allow", "open", kAllRights));
    const std::string unusable[] = {
        "Proxy-Authorization: basic " + basic_credentials("a", "b").substr(6),  // scheme case
        "Proxy-Authorization: Basic YTpi",                                      // 3 bytes
        "Proxy-Authorization: Basic YWJjZGVm",                                  // no colon
        "Proxy-Authorization: Basic",                                           // no space
        "Proxy-Authorization: Negotiate abc",  // NTLM and Negotiate are off
    };
    for (const auto& line : unusable) {
        auto c = client("10.0.0.1",
                        "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n" + line + "\r\n\r\n");
        EXPECT_EQ(access_auth(&f.section, c.get(), nullptr), Verdict::Continue) << line;
        // Each unusable header counts as no login at all: the client stays anonymous and keeps the
        // open entry's rights. Even so, it may not change the configuration.
        EXPECT_EQ(c->identity, "anonymous@10.0.0.1") << line;
        EXPECT_EQ(c->txn.access_flags, 0x7F) << line;
        EXPECT_FALSE(access_may_change_configuration(*c));
    }
    // Credentials too long to decode are refused outright.
    auto c = client("10.0.0.1",
                    "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"
                    "Proxy-Authorization: Basic " +
                        std::string(12000, 'A') + "\r\n\r\n");
    // 12000 characters of credentials are refused with a 407 before any decoding, and the log says
    // why.
    EXPECT_EQ(access_auth(&f.section, c.get(), nullptr), Verdict::Stop);
    EXPECT_EQ(c->txn.response->status, 407);
    EXPECT_EQ(c->txn.logentry.filter_reason, "unacceptable credential length");
}

TEST(AccessAuth, PasswordCommandNeedsTheRightAndFlushesOnlyTheClientsOwnLogin) {
    struct Case {
        bool right;
        const char* address;
        const char* login;  // none: anonymous
        const char* named;
        Verdict verdict;
        int status;  // 0: no answer
    };
    const Case cases[] = {
        {false, "10.0.0.1", "carol:pw", "carol", Verdict::Continue, 0},
        {true, "10.0.0.1", "carol:pw", "carol", Verdict::Stop, 200},
        {true, "10.0.0.1", "carol:pw", "CAROL", Verdict::Stop, 200},  // host names are lower case
        {true, "10.0.0.1", "carol:pw", "dave", Verdict::Stop, 403},
        {true, "10.0.0.2", nullptr, "carol", Verdict::Stop, 403},
    };
    for (const Case& k : cases) {
        const std::string rights = k.right ? kAllRights : "<access_flags>proxy</access_flags>";
        Fixture f(
            true,
            item("allow", "fixed",
                 addresses("10.0.0.1") +
                     "<entry_user>carol</entry_user><entry_password>pw</entry_password>" + rights) +
                item("allow", "open", addresses("10.0.0.2") + rights));
        // Each case starts with one accepted and one refused cache record for carol. After a flush
        // the accepted record reads None, and PASSCOUNT reports the 2 records removed.
        update_password_cache("carol", "a", PasswordStatus::Accepted);
        update_password_cache("carol", "b", PasswordStatus::Rejected);
        auto c = k.login ? client(k.address, with_basic(k.login)) : client(k.address);
        c->txn.url_commands.push_back({"password", k.named});
        // Without the right the command is ignored and the request goes on. A wrong name gets 403,
        // and so does an anonymous client.
        EXPECT_EQ(access_auth(&f.section, c.get(), nullptr), k.verdict) << k.named;
        const bool flushed = k.status == 200;
        EXPECT_EQ(check_password_cache("carol", "a"),
                  flushed ? PasswordStatus::None : PasswordStatus::Accepted)
            << k.named;
        if (k.status != 0) {
            ASSERT_TRUE(c->txn.response);
            EXPECT_EQ(c->txn.response->status, k.status) << k.named;
        }
        if (flushed) {
            EXPECT_EQ(c->txn.variables["PASSCOUNT"], "2");
            EXPECT_EQ(c->txn.variables["USERNAME"], "carol");
        }
        // Clears carol's records so the next case starts from the same primed cache.
        password_cache_flush_user("carol");
    }
}

}  // namespace
