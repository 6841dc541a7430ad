// The web interface's page table: where a page's login form posts.
#include "web/interface.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginAction, ComesFromThePageTableNeverFromTheRequest) {
    struct Case {
        const char* path;
        bool origin;
        const char* action;
    };
    for (const Case& c : {
             Case{"/config", false, "config"},
             Case{"/CACHE", false, "cache"},
             Case{"/stats", true, "stats"},
             Case{"/", false, "connections"},
             Case{"/logout", false, "/connections"},
             Case{"/logout", true, "/filtrella.cfg/connections"},
             // A path that a browser would read as another host or as a script.
             Case{"//evil.example/collect", false, "/connections"},
             Case{"///evil.example/collect", false, "/connections"},
             Case{"/javascript:alert(document.domain)", false, "/connections"},
             Case{"/\\evil.example", false, "/connections"},
             Case{"//evil.example/collect", true, "/filtrella.cfg/connections"},
             Case{"/config/x", false, "/connections"},
             Case{"/configx", false, "/connections"},
         }) {
        EXPECT_EQ(interface_login_action(c.path, c.origin), c.action) << c.path << " " << c.origin;
    }
}

}  // namespace
