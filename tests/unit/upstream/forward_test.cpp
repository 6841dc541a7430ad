// Forwarding rules: layouts against the schema, the CARP hash, and route choice.
#include "upstream/forward.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "../config/config_fixture.h"
#include "http/connection.h"
#include "http/header.h"
#include "runtime/options.h"

namespace {

TEST(ForwardSchema, LayoutsMatchSectionXml) {
    ForwardSection forward(shipped_schema());
    expect_layout(forward.globals, ForwardSection::global_layout(), "forward globals");
    // The section has exactly one subsection, the rules, whose layout must match the schema just
    // as the globals' does.
    ASSERT_EQ(forward.subsections.size(), 1U);
    expect_layout(forward.subsections[0].fields, ForwardSection::item_layout(), "forward rules");
}

TEST(ForwardCarp, HashFollowsTheCarpSteps) {
    // URL hash of "ab": 97, then 97 + rotl(97, 19) + 98 = 50856131; no member hash.
    uint32_t url_hash = 50856131u;
    // The member hash is empty here, so the result is the URL hash multiplied by the constant and
    // rotated left by 21.
    uint32_t expected = std::rotl(url_hash * 0x62531966u, 21);
    EXPECT_EQ(carp_hash_raw("ab", ""), expected);
    // An empty URL with an empty member hashes to 0.
    EXPECT_EQ(carp_hash_raw("", ""), 0U);
    // Vectors computed independently from the same definition.
    EXPECT_EQ(carp_hash_raw("http://www.example.com:80/", "proxy1.example.com"), 0x5d10bdd3U);
    EXPECT_EQ(carp_hash_raw("http://www.example.com:80/", "proxy2.example.com"), 0x6b8fbe8cU);
    EXPECT_EQ(carp_hash_raw("http://a:80/x", ""), 0xaa5e5ed6U);

    ForwardSection forward(shipped_schema());
    forward.load(xml_doc("<filtrella><forward><carp_modulus>1000</carp_modulus>"
                         "</forward></filtrella>")
                     .get(),
                 3);
    // carp_hash reduces the raw value modulo the configured carp_modulus, here 1000.
    EXPECT_EQ(forward.carp_hash("http://a:80/x", ""), 0xaa5e5ed6U % 1000);
}

// Builds one enabled rule naming its parent host; extra appends further rule elements.
std::string rule(const std::string& host, const std::string& extra = "") {
    return "<rule><enabled>true</enabled><proxy_host>" + host + "</proxy_host>" + extra + "</rule>";
}

struct Route {
    ProxyType type;
    std::string host;
    int port;
    std::string user;
};

class ForwardRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // proxyhost names this proxy for the excluded_host and CARP checks. It is restored
        // afterwards, so other tests see the value it had.
        saved_host_ = options_edit().proxyhost;
        options_edit().proxyhost = "me.example";
    }
    void TearDown() override { options_edit().proxyhost = saved_host_; }

    // Each load replaces the previous configuration, so one test can try several rule sets on the
    // same section.
    void configure(const std::string& globals, const std::string& rules) {
        forward_.load(
            xml_doc("<filtrella><forward>" + globals + rules + "</forward></filtrella>").get(), 3);
    }

    // Parses the request into a fresh connection and starts from Direct, so an unchanged type
    // means no parent was chosen. forward_do must return 0, and the flags it leaves are kept for
    // the caller.
    Route route(const std::string& request_text, uint32_t flags = 0,
                std::vector<std::string> profiles = {}) {
        auto connection = connection_new();
        connection->txn.request = http_header_parse_request(request_text);
        EXPECT_TRUE(connection->txn.request) << request_text;
        connection->txn.flags = flags;
        for (auto& name : profiles) connection->profiles.push_back(name);
        connection->txn.proxy_type = ProxyType::Direct;
        EXPECT_EQ(forward_.forward_do(*connection), 0);
        last_flags_ = connection->txn.flags;
        return {connection->txn.proxy_type, connection->txn.proxy_host, connection->txn.proxy_port,
                connection->txn.proxy_user};
    }

    ForwardSection forward_{shipped_schema()};
    uint32_t last_flags_ = 0;

private:
    std::string saved_host_;
};

const std::string kGet = "GET http://origin.example/x HTTP/1.1\r\nHost: origin.example\r\n\r\n";
const std::string kConnect = "CONNECT origin.example:443 HTTP/1.1\r\n\r\n";
const std::string kFtp = "GET ftp://origin.example/x HTTP/1.1\r\n\r\n";

// With forwarding off the rules are ignored; with forwarding on but no rules, requests also go
// direct.
TEST_F(ForwardRoute, OffOrNoRuleGoesDirect) {
    configure("<forwarding>false</forwarding>", rule("p1"));
    EXPECT_EQ(route(kGet).type, ProxyType::Direct);
    configure("<forwarding>true</forwarding>", "");
    EXPECT_EQ(route(kGet).type, ProxyType::Direct);
}

// Rules are filtered in order. excluded_host matching this proxy drops the first rule, protocols
// restrict by request kind, and profiles require that profile on the connection. CONNECT survives
// only on the socks rule, which brings its type, port and user.
TEST_F(ForwardRoute, CandidatesAreFilteredInOrder) {
    configure("<forwarding>true</forwarding>",
              rule("excluded", "<excluded_host>me.example</excluded_host>") +
                  rule("noconnect", "<protocols>http,ftp</protocols>") +
                  rule("staff", "<profiles>staff</profiles>") +
                  rule("socks",
                       "<forward_type>socks5</forward_type><proxy_user>u</proxy_user>"
                       "<proxy_password>secret</proxy_password><proxy_port>1080</proxy_port>"
                       "<protocols>connect</protocols>") +
                  rule("last", "<protocols>http</protocols>"));
    Route r = route(kConnect);
    EXPECT_EQ(r.type, ProxyType::Socks5);
    EXPECT_EQ(r.host, "socks");
    EXPECT_EQ(r.port, 1080);
    EXPECT_EQ(r.user, "u");
    // Every entry without ICP scores 1: the choice falls among the equal ones.
    std::set<std::string> chosen;
    // Sixty-four tries make it very likely that every equal candidate turns up at least once.
    for (int i = 0; i < 64; ++i) chosen.insert(route(kGet).host);
    EXPECT_EQ(chosen, (std::set<std::string>{"noconnect", "last"}));
    chosen.clear();
    for (int i = 0; i < 64; ++i) chosen.insert(route(kGet, 0, {"staff"}).host);
    EXPECT_EQ(chosen, (std::set<std::string>{"noconnect", "staff", "last"}));
    // Among the rules a plain connection may use, only noconnect lists ftp.
    EXPECT_EQ(route(kFtp).host, "noconnect");
}

// A rule with an empty host stops the search. A connection with its profile goes direct, while
// others skip it and reach p1 as an HTTP parent on the default port 3128.
TEST_F(ForwardRoute, EmptyHostEndsTheCandidates) {
    configure("<forwarding>true</forwarding>",
              rule("", "<profiles>direct</profiles>") + rule("p1"));
    EXPECT_EQ(route(kGet, 0, {"direct"}).type, ProxyType::Direct);
    Route r = route(kGet);
    EXPECT_EQ(r.type, ProxyType::Http);
    EXPECT_EQ(r.host, "p1");
    EXPECT_EQ(r.port, 3128);
}

TEST_F(ForwardRoute, HttpParentsSkippedForHttpsCommandAndIcpValidation) {
    configure("<forwarding>true</forwarding>",
              rule("http") + rule("tunnel", "<forward_type>connect</forward_type>"));
    // With CONN_HTTPS_COMMAND set, the plain HTTP parent is passed over and the CONNECT-type
    // parent is used.
    Route r = route(kGet, CONN_HTTPS_COMMAND);
    EXPECT_EQ(r.host, "tunnel");
    EXPECT_EQ(r.port, 443);  // the default port of a parent reached through CONNECT
    EXPECT_EQ(r.type, ProxyType::HttpConnect);

    configure("<forwarding>true</forwarding>",
              rule("icp", "<icp_mode>parent</icp_mode>") + rule("plain"));
    // A peer whose host is no address cannot be asked: it scores 0, the entry without ICP 1.
    EXPECT_EQ(route(kGet).host, "plain");
    configure("<forwarding>true</forwarding>", rule("icp", "<icp_mode>sibling</icp_mode>"));
    // The peer that cannot be asked is the only rule, so nothing scores above 0 and the request
    // goes direct.
    EXPECT_EQ(route(kGet).type, ProxyType::Direct);
}

TEST_F(ForwardRoute, CarpSharesUrlsWithThisProxy) {
    // Each URL goes to whichever of this proxy and the peer hashes higher, and a tie stays here
    // because the comparison is >=. Direct routes leave CONN_PARENT_CHOSEN clear, and peer routes
    // set it.
    configure("<forwarding>true</forwarding><carp>true</carp>", rule("peer.example"));
    // Some URLs score higher for this proxy, others for the peer; each goes to the higher.
    int direct = 0, peer = 0;
    for (int i = 0; i < 40; ++i) {
        std::string path = "/object" + std::to_string(i);
        std::string text = "GET http://origin.example" + path + " HTTP/1.1\r\n\r\n";
        std::string url = "http://origin.example:80" + path;
        // The hashed URL spells out port 80 although the request omits it, so the expectation
        // holds only if forward_do hashes that same form.
        bool mine = carp_hash_raw(url, "me.example") >= carp_hash_raw(url, "peer.example");
        Route r = route(text);
        if (mine) {
            ++direct;
            EXPECT_EQ(r.type, ProxyType::Direct) << url;
            EXPECT_FALSE(last_flags_ & CONN_PARENT_CHOSEN);
        } else {
            ++peer;
            EXPECT_EQ(r.host, "peer.example") << url;
            EXPECT_TRUE(last_flags_ & CONN_PARENT_CHOSEN);
        }
    }
    EXPECT_GT(direct, 0);
    EXPECT_GT(peer, 0);
}

// Parent user and password must follow each request's profile. Alternating a and b on one
// connection shows that a's credentials do not carry over into b's request.
TEST_F(ForwardRoute, ParentCredentialsBelongToTheRequest) {
    configure("<forwarding>true</forwarding>",
              rule("a",
                   "<profiles>a</profiles><proxy_user>ua</proxy_user>"
                   "<proxy_password>pa</proxy_password>") +
                  rule("b", "<profiles>b</profiles>"));
    auto connection = connection_new();
    for (auto [profile, host, user] :
         {std::tuple{"a", "a", "ua"}, {"b", "b", ""}, {"a", "a", "ua"}, {"b", "b", ""}}) {
        // The next request on the same kept-alive connection.
        connection_reset_request(*connection);
        connection->profiles.clear();
        connection->profiles.push_back(profile);
        connection->txn.request = http_header_parse_request(kGet);
        forward_.forward_do(*connection);
        EXPECT_EQ(connection->txn.proxy_host, host);
        EXPECT_EQ(connection->txn.proxy_user, user);
        // The password pa travels with the user ua; with no user, the password is empty.
        EXPECT_EQ(connection->txn.proxy_password, *user ? "pa" : "");
    }
}

// A member marked down scores nothing for a while: its URLs go where they score next, and
// the other members' URLs stay where they were.
TEST_F(ForwardRoute, CarpDownMemberLosesOnlyItsUrls) {
    configure("<forwarding>true</forwarding><carp>true</carp>",
              rule("a.example") + rule("b.example") + rule("c.example"));
    std::vector<std::string> before;
    for (int i = 0; i < 60; ++i)
        before.push_back(
            route("GET http://o.example/" + std::to_string(i) + " HTTP/1.1\r\n\r\n").host);
    // member_down returns true only when it marks down a configured member that is up. A repeated
    // call, or a port no member uses, returns false.
    EXPECT_TRUE(forward_.member_down("b.example", 3128));
    EXPECT_FALSE(forward_.member_down("b.example", 3128));  // already down
    EXPECT_FALSE(forward_.member_down("b.example", 3129));  // no such member
    int moved = 0;
    for (int i = 0; i < 60; ++i) {
        std::string now =
            route("GET http://o.example/" + std::to_string(i) + " HTTP/1.1\r\n\r\n").host;
        EXPECT_NE(now, "b.example");
        // URLs that b owned move elsewhere, and every other URL keeps its previous owner.
        if (before[i] == "b.example")
            ++moved;
        else
            EXPECT_EQ(now, before[i]) << i;
    }
    // Fails the run if b owned none of the 60 URLs, since the move check would then have tested
    // nothing.
    EXPECT_GT(moved, 0);
    // Reloading the configuration starts every member afresh.
    configure("<forwarding>true</forwarding><carp>true</carp>",
              rule("a.example") + rule("b.example") + rule("c.example"));
    // After the reload b can be marked down again, so loading cleared its down state.
    EXPECT_TRUE(forward_.member_down("b.example", 3128));
}

// BYPASS_FORWARD in the bypass mask sends the request direct even though a rule would match.
TEST_F(ForwardRoute, BypassCommandGoesDirect) {
    configure("<forwarding>true</forwarding>", rule("p1"));
    auto connection = connection_new();
    connection->txn.request = http_header_parse_request(kGet);
    connection->txn.bypass_mask = BYPASS_FORWARD;
    forward_.forward_do(*connection);
    EXPECT_EQ(connection->txn.proxy_type, ProxyType::Direct);
}

}  // namespace
