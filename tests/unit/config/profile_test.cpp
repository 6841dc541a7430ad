// Profiles: the profile-list condition, the rules of the profiles section and time windows.
#include "config/profile.h"

#include <gtest/gtest.h>

#include "config/general.h"
#include "config_fixture.h"

namespace {

// Only the first subsection is compared, so the schema must list the profile items there.
TEST(ProfileSchema, LayoutMatchesSectionXml) {
    ProfileSection profiles(shipped_schema());
    ASSERT_FALSE(profiles.subsections.empty());
    expect_layout(profiles.subsections[0].fields, ProfileSection::item_layout(), "profile items");
}

// In each row, have is the context's profile list and want is a rule's list. The rows show how
// they combine. An empty want matches anything. A "!" name that is present in have refuses the
// match. An empty have fails a want made only of exclusions. Plain names match on any shared
// entry, and case counts.
TEST(ProfileFind, Table) {
    struct Case {
        const char* have;
        const char* want;
        bool result;
    };
    for (const Case& c : {
             Case{"", "", true},
             Case{"a", "", true},
             Case{"staff", "!guest", true},
             Case{"", "!guest", false},
             Case{"guest,staff", "!guest,staff", false},
             Case{"staff", "!guest,admin", true},
             Case{"b", "a,b", true},
             Case{"c", "a,b", false},
             Case{"a", "!a,b", false},
             Case{"Staff", "staff", false},
         })
        EXPECT_EQ(profile_find(StringList(c.have, ','), StringList(c.want, ',')), c.result)
            << "have " << c.have << " want " << c.want;
}

// Builds one enabled rule with logchanges on. The caller supplies the condition and action
// elements.
std::string rule(const std::string& fields) {
    return "<profile><enabled>true</enabled><logchanges>true</logchanges>" + fields + "</profile>";
}

class ProfileRules : public ::testing::Test {
protected:
    void load(const std::string& rules) {
        section.load(xml_doc("<filtrella><profiles>" + rules + "</profiles></filtrella>").get(), 3);
    }
    // The date fields are fixed, so calls differ only in weekday and clock time. As in std::tm,
    // tm_wday counts from 0 for Sunday.
    std::tm at(int wday, int hour, int min) const {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 5;
        t.tm_mday = 10;
        t.tm_wday = wday;
        t.tm_hour = hour;
        t.tm_min = min;
        return t;
    }
    // The fixture's context is not reset between calls. Each call's rules start from the profiles
    // left by the call before.
    std::vector<std::string> apply(ProfileRequest request, const std::tm& now) {
        section.rules_apply(context, request, now);
        return {context.profiles.begin(), context.profiles.end()};
    }

    ProfileSection section{shipped_schema()};
    ProfileContext context;
};

// Starting from {a}, rule 1 matches a and adds b, giving {a,b}. Rule 2 then matches b and adds c.
// It does not add a second b, and it removes a. The absent zz is ignored, which leaves {b,c}.
TEST_F(ProfileRules, LaterRulesSeeEarlierChanges) {
    load(rule("<profiles>a</profiles><addprofiles>b</addprofiles>") +
         rule("<profiles>b</profiles><addprofiles>c,b</addprofiles>"
              "<removeprofiles>a,zz</removeprofiles>"));
    context.profiles = StringList("a", ',');
    EXPECT_EQ(apply({}, at(1, 12, 0)), (std::vector<std::string>{"b", "c"}));
}

// A rule with a MIME-type condition stays silent while only the request header is known. Once a
// response header is present, "IMAGE/png" matches "^image/", so the match ignores case.
TEST_F(ProfileRules, ResponseConditionsWaitForTheResponse) {
    load(rule("<mimetype>^image/</mimetype><addprofiles>img</addprofiles>"));
    ProfileRequest request;
    request.has_request_header = true;
    EXPECT_TRUE(apply(request, at(1, 12, 0)).empty());
    request.has_response_header = true;
    request.content_type = "IMAGE/png";
    EXPECT_EQ(apply(request, at(1, 12, 0)), (std::vector<std::string>{"img"}));
}

// The host, port and protocol conditions must all hold. Port 8080 is the inclusive top of
// 8000-8080 but fails for lack of a host. Port 8081 then falls outside both ranges, and only port
// 80 lets the rule fire.
TEST_F(ProfileRules, RequestConditions) {
    load(
        rule("<host>example</host><ports>80,8000-8080</ports><protocol>^http$</protocol>"
             "<addprofiles>web</addprofiles>"));
    ProfileRequest request;
    request.has_request_header = true;
    request.scheme = "http";
    request.port = 8080;
    EXPECT_TRUE(apply(request, at(1, 12, 0)).empty());  // no host name
    request.host = "www.example.org";
    request.port = 8081;
    EXPECT_TRUE(apply(request, at(1, 12, 0)).empty());
    request.port = 80;
    EXPECT_EQ(apply(request, at(1, 12, 0)), (std::vector<std::string>{"web"}));
}

// A URL command named by the rule counts only when the request says URL commands are allowed.
TEST_F(ProfileRules, UrlCommandsNeedTheRight) {
    load(rule("<urlcommands>bypass</urlcommands><addprofiles>free</addprofiles>"));
    std::vector<std::string> commands{"bypass"};
    ProfileRequest request;
    request.url_commands = commands;
    request.url_commands_allowed = false;
    EXPECT_TRUE(apply(request, at(1, 12, 0)).empty());
    request.url_commands_allowed = true;
    EXPECT_EQ(apply(request, at(1, 12, 0)), (std::vector<std::string>{"free"}));
}

// The first rule's host pattern does not compile, so it adds nothing, even for a host equal to
// that literal text. The second rule still runs and removes x, so the list ends empty.
TEST_F(ProfileRules, BrokenPatternDisablesTheRule) {
    load(rule("<host>(unclosed</host><addprofiles>wide</addprofiles>") +
         rule("<removeprofiles>x</removeprofiles>"));
    context.profiles = StringList("x", ',');
    ProfileRequest request;
    request.has_request_header = true;
    request.host = "(unclosed";
    EXPECT_TRUE(apply(request, at(1, 12, 0)).empty());
}

// active="false" switches off the minutes condition, so only the hours 9 to 17 apply. The whole of
// hour 17 is inside, up to 17:59. The context is reset each pass because apply keeps the fixture's
// context.
TEST_F(ProfileRules, RecurringHoursWindow) {
    load(rule(R"(<hours active="true">9,17</hours><minutes active="false">0,59</minutes>)"
              "<timemode>recurring</timemode><addprofiles>day</addprofiles>"));
    for (auto [hour, min, in] :
         {std::tuple{8, 59, false}, {9, 0, true}, {17, 59, true}, {18, 0, false}}) {
        context = ProfileContext{};
        EXPECT_EQ(apply({}, at(3, hour, min)).size(), in ? 1U : 0U) << hour << ":" << min;
    }
}

// The weekdays are given by name. In absolute mode the weekday and hour bounds form one continuous
// span rather than a daily window.
TEST_F(ProfileRules, WeekdayNamesAndAbsoluteMode) {
    load(rule(R"(<weekdays active="true">monday,friday</weekdays>)"
              R"(<hours active="true">8,17</hours><timemode>absolute</timemode>)"
              "<addprofiles>office</addprofiles>"));
    EXPECT_TRUE(apply({}, at(0, 12, 0)).empty());  // Sunday
    // Absolute: Monday 08:00 up to Friday 17:xx, so Tuesday at 20:00 is inside.
    EXPECT_EQ(apply({}, at(2, 20, 0)).size(), 1U);
}

// profiles_update runs the rules, which add b, and then the category hook, which adds cat. It
// records the result joined by commas, and the order "a,b,cat" shows the rules run before the
// hook.
TEST(ProfileUpdate, FillsLogTextAndTimeouts) {
    GeneralSection general(shipped_schema());
    general.load(xml_doc("<filtrella><general><entry><enabled>true</enabled>"
                         "<profiles>b</profiles><ctimeout>12</ctimeout></entry>"
                         "</general></filtrella>")
                     .get(),
                 3);
    ProfileSection profiles(shipped_schema());
    profiles.load(xml_doc("<filtrella><profiles>" + rule("<addprofiles>b</addprofiles>") +
                          "</profiles></filtrella>")
                      .get(),
                  3);
    ProfileContext c;
    c.profiles = StringList("a", ',');
    ProfileRequest request;
    // Appends to whatever the rules left, so "cat" ends up last.
    request.category_adjust = [](ProfileContext& ctx) { ctx.profiles.push_back("cat"); };
    profiles.profiles_update(c, request);
    EXPECT_EQ(c.log_profiles, "a,b,cat");
    general.set_general_properties(c);  // the entry for the profiles the rules left
    EXPECT_EQ(c.ctimeout, 12);
}

}  // namespace
