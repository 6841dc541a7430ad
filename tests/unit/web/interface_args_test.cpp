// The pure parts of the web interface: form arguments, the login cookie, the referring page,
// confined file names and query encoding.
#include "web/interface_args.h"

#include <gtest/gtest.h>

namespace {

// The cases show that CGIMap splits the text at '&' and each piece at its last '=', so "a=b=c"
// gives name "a=b" and value "c". A later duplicate replaces the earlier one, so "a=1&a=2" keeps
// "2". A piece without '=' and empty pieces leave the other pairs intact. Names and values are
// both percent-decoded ("p%61ss" becomes "pass"), and '+' becomes a space.
TEST(CgiMap, ParsesPiecesByTheirLastEqualsSign) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> expected;
    };
    for (const Case& c : {
             Case{"", {}},
             Case{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
             Case{"a=1&a=2", {{"a", "2"}}},
             Case{"a=b=c", {{"a=b", "c"}}},
             Case{"flag&a=1", {{"a", "1"}}},
             Case{"F1=%22%3E%3Cscript%3E+x&F2=", {{"F1", "\"><script> x"}, {"F2", ""}}},
             Case{"p%61ss=%0d%0a", {{"pass", "\r\n"}}},
             Case{"&&x=1&", {{"x", "1"}}},
         }) {
        CGIMap map(c.text);
        for (const auto& [name, value] : c.expected) EXPECT_EQ(map.get(name), value) << c.text;
        // Only the empty text must leave the map empty; "&&x=1&" still yields x despite its stray
        // separators.
        EXPECT_EQ(map.empty(), c.expected.empty()) << c.text;
    }
    CGIMap map("password=secret&username=admin");
    // An absent name reads the same as an empty value such as F2's.
    EXPECT_EQ(map.get("missing"), "");
    // names() joins the names with '&' and leaves out every value, so the password itself never
    // appears.
    EXPECT_EQ(map.names(), "password&username");
}

// With origin set, a leading host segment, matched without regard to case, is cut off. The rest up
// to the first '?' is the page, and what follows is the query. When the segment is not followed by
// '/', bare is set: "/filtrella.cfg" gives page "/", and "/filtrella.cfgx" gives page "x". Without
// origin the path is kept as given, and an empty path becomes "/".
TEST(InterfacePath, TakesTheHostSegmentOffOriginFormPaths) {
    struct Case {
        const char* path;
        bool origin;
        const char* page;
        const char* query;
        bool bare;
    };
    for (const Case& c : {
             Case{"/stats", false, "/stats", "", false},
             Case{"/config?section=a&b=c?d", false, "/config", "section=a&b=c?d", false},
             Case{"", false, "/", "", false},
             Case{"/filtrella.cfg/log?x=1", true, "/log", "x=1", false},
             Case{"/FILTRELLA.CFG/", true, "/", "", false},
             Case{"/filtrella.cfg", true, "/", "", true},
             Case{"/filtrella.cfgx", true, "x", "", true},
             Case{"/filtrella.cfg/stats", false, "/filtrella.cfg/stats", "", false},
         }) {
        // Each case checks all three fields, with the input path in the failure message.
        InterfacePath p = interface_path(c.path, c.origin);
        EXPECT_EQ(p.path, c.page) << c.path;
        EXPECT_EQ(p.query, c.query) << c.path;
        EXPECT_EQ(p.bare, c.bare) << c.path;
    }
}

// cookie_find reads every header it is given and splits each at ';'. It trims the spaces around a
// value ("login=abc " gives "abc") and needs the whole name to match, so "xlogin" and "loginx"
// miss. No match gives nullopt.
TEST(CookieFind, FindsTheNamedCookieAcrossHeaders) {
    EXPECT_EQ(cookie_find({"a=1; login=abc ; b=2"}, "login"), "abc");
    EXPECT_EQ(cookie_find({"a=1", "login=def"}, "login"), "def");
    EXPECT_EQ(cookie_find({"xlogin=1; loginx=2"}, "login"), std::nullopt);
    EXPECT_EQ(cookie_find({}, "login"), std::nullopt);
}

// The cases accept the interface host only on port 80, written or implied. They accept the proxy's
// own name only on the port the request came in on, with 80 implied when no port is written. An
// Origin other than "null" decides on its own, even against a good referer, and must carry no
// path. An Origin of "null" falls back to the referer. A port that only starts with the right
// digits, overflows, carries trailing letters or is empty fails.
TEST(RefererCheck, AcceptsOnlyTheInterfacesOwnPages) {
    using O = std::optional<std::string>;
    struct Case {
        O origin, referer;
        unsigned port;  ///< the port the request came in on
        bool valid;
    };
    for (const Case& c : {
             Case{{}, "http://filtrella.cfg/config", 3128, true},
             Case{{}, "http://FILTRELLA.CFG:80/x", 3128, true},
             Case{{}, "http://proxy.lan:3128/", 3128, true},
             Case{{}, "http://proxy.lan:3128/config", 3128, true},
             Case{{}, "http://proxy.lan/config", 80, true},
             Case{{}, "http://proxy.lan:80/config", 80, true},
             // The proxy's name on another port is another site (or another service of the
             // same machine); the interface host counts on port 80 only.
             Case{{}, "http://proxy.lan/config", 3128, false},
             Case{{}, "http://proxy.lan:8080/", 3128, false},
             Case{{}, "http://proxy.lan:31280/", 3128, false},
             Case{{}, "http://proxy.lan:99999999999999999999/", 3128, false},
             Case{{}, "http://filtrella.cfg:8080/config", 8080, false},
             Case{{}, "http://filtrella.cfg", 3128, false},
             Case{{}, "http://filtrella.cfg.evil.com/", 3128, false},
             Case{{}, "http://filtrella.cfg@evil.com/", 3128, false},
             Case{{}, "http://filtrella.cfg:80x/", 3128, false},
             Case{{}, "http://proxy.lan:/", 3128, false},
             Case{{}, "https://evil.com/?http://filtrella.cfg/", 3128, false},
             Case{{}, {}, 3128, false},
             Case{"http://filtrella.cfg", {}, 3128, true},
             Case{"http://filtrella.cfg:80", {}, 3128, true},
             Case{"http://filtrella.cfg:8080", {}, 8080, false},
             Case{"http://proxy.lan", {}, 80, true},
             Case{"http://proxy.lan:3128", {}, 3128, true},
             Case{"http://proxy.lan", {}, 3128, false},
             Case{"http://proxy.lan:9000", {}, 3128, false},
             Case{"http://evil.com", "http://filtrella.cfg/config", 3128, false},
             Case{"http://filtrella.cfg/", {}, 3128, false},
             Case{"null", "http://filtrella.cfg/config", 3128, true},
             Case{"null", "http://proxy.lan:9000/config", 3128, false},
             Case{"null", {}, 3128, false},
         }) {
        EXPECT_EQ(interface_referer_valid(c.origin, c.referer, "proxy.lan", c.port), c.valid)
            << c.origin.value_or("-") << " " << c.referer.value_or("-") << " " << c.port;
    }
    // Without a host name only the interface's own host counts.
    EXPECT_FALSE(interface_referer_valid({}, "http:///x", "", 80));
    EXPECT_FALSE(interface_referer_valid({}, "http://:80/x", "", 80));
}

// The scheme word is matched without regard to case and must be followed by at least one space.
// The decoded text is split at its first colon, so the password keeps any later colons. A missing
// colon, bad base64, another scheme, no space or an empty header gives nullopt.
TEST(BasicLogin, TakesUserAndPasswordFromTheHeader) {
    struct Case {
        const char* authorization;
        std::optional<BasicLogin> login;
    };
    for (const Case& c : {
             Case{"Basic YWRtaW46cHc6d2l0aDpjb2xvbnM=", BasicLogin{"admin", "pw:with:colons"}},
             Case{"basic   YWRtaW46", BasicLogin{"admin", ""}},
             Case{"Basic Og==", BasicLogin{"", ""}},
             Case{"Basic YWRtaW4=", std::nullopt},  // no colon
             Case{"Basic !!!!", std::nullopt},
             Case{"Bearer YWRtaW46cHc=", std::nullopt},
             Case{"BasicYWRtaW46cHc=", std::nullopt},
             Case{"", std::nullopt},
         }) {
        std::optional<BasicLogin> got = basic_login_parse(c.authorization);
        // ASSERT rather than EXPECT ends the test on a mismatch, before got-> or c.login-> is read
        // from an empty optional.
        ASSERT_EQ(got.has_value(), c.login.has_value()) << c.authorization;
        if (got) {
            EXPECT_EQ(got->user, c.login->user) << c.authorization;
            EXPECT_EQ(got->password, c.login->password) << c.authorization;
        }
    }
}

// The name must end up directly inside the folder of configfile. A '..' segment, another folder, a
// subfolder, a trailing slash, a URL, a newline or an empty name gives nullopt. A configfile with
// no folder resolves against "./".
TEST(ConfigPath, ConfinedToTheConfigurationFolder) {
    struct Case {
        const char* name;
        const char* configfile;
        std::optional<std::string> path;
    };
    for (const Case& c : {
             Case{"new.xml", "/etc/filtrella/filtrella.xml", "/etc/filtrella/new.xml"},
             Case{"/etc/filtrella/filtrella.xml", "/etc/filtrella/filtrella.xml",
                  "/etc/filtrella/filtrella.xml"},
             Case{"/etc/filtrella/../passwd", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"../passwd", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"..", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"/etc/passwd", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"/etc/filtrella/sub/x.xml", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"/etc/filtrella/", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"http://evil.com/x.xml", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"a\nb.xml", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"", "/etc/filtrella/filtrella.xml", std::nullopt},
             Case{"x.xml", "filtrella.xml", "./x.xml"},
         }) {
        EXPECT_EQ(config_path_confined(c.name, c.configfile), c.path) << c.name;
    }
}

// Letters, digits and "-_.~" pass through unchanged. Every other byte becomes '%' plus two
// uppercase hex digits, and a space becomes "%20", not '+'.
TEST(QueryEncode, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(query_encode("a-b_c.d~9"), "a-b_c.d~9");
    EXPECT_EQ(query_encode("a b&c=\"<+"), "a%20b%26c%3D%22%3C%2B");
}

}  // namespace
