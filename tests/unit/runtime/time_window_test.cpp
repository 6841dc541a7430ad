// Time windows over partially specified moments.
#include "runtime/time_window.h"

#include <gtest/gtest.h>

namespace {

struct tm moment(int year, int mon, int mday, int wday, int hour, int min) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

TmField on(int v) {
    return {true, v};
}

// Thursday 2024-02-15 10:30.
const struct tm kNow = moment(2024, 1, 15, 4, 10, 30);

TEST(TimeWindows, Absolute) {
    TmPartial none;
    TmPartial from_2024;
    from_2024.year = on(124);
    TmPartial until_feb_15_10h;
    until_feb_15_10h.year = on(124);
    until_feb_15_10h.month = on(1);
    until_feb_15_10h.mday = on(15);
    until_feb_15_10h.hour = on(10);
    TmPartial until_feb_15_9h = until_feb_15_10h;
    until_feb_15_9h.hour = on(9);
    TmPartial from_march;
    from_march.month = on(2);
    TmPartial from_jan_20;  // an earlier month outweighs a later day
    from_jan_20.month = on(0);
    from_jan_20.mday = on(20);

    EXPECT_TRUE(in_absolutetimerange(kNow, none, none));
    EXPECT_TRUE(in_absolutetimerange(kNow, from_2024, none));
    EXPECT_TRUE(in_absolutetimerange(kNow, from_2024, until_feb_15_10h));
    EXPECT_FALSE(in_absolutetimerange(kNow, from_2024, until_feb_15_9h));
    EXPECT_FALSE(in_absolutetimerange(kNow, from_march, none));
    EXPECT_TRUE(in_absolutetimerange(kNow, from_jan_20, none));
}

TEST(TimeWindows, Recurring) {
    struct Case {
        const char* what;
        TmPartial start, end;
        bool inside;
    };
    TmPartial weekdays_from, weekdays_to;
    weekdays_from.wday = on(1);
    weekdays_to.wday = on(5);
    TmPartial nine, five_pm, ten_31, ten_30, ten_h, min_31, min_29;
    nine.hour = on(9);
    five_pm.hour = on(17);
    ten_31.hour = on(10);
    ten_31.min = on(31);
    ten_30.hour = on(10);
    ten_30.min = on(30);
    ten_h.hour = on(10);
    min_31.min = on(31);
    min_29.min = on(29);
    TmPartial day_20;
    day_20.mday = on(20);
    TmPartial none;

    const Case cases[] = {
        {"weekdays", weekdays_from, weekdays_to, true},
        {"office hours", nine, five_pm, true},
        {"starts a minute later", ten_31, five_pm, false},
        {"ends this minute", nine, ten_30, true},
        {"ends at ten o'clock, hour only", nine, ten_h, true},
        {"minutes only, before start", min_31, none, false},
        {"minutes only, after end", none, min_29, false},
        {"day 20 onwards", day_20, none, false},
        {"unbounded", none, none, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_alltimerange(kNow, c.start, c.end), c.inside) << c.what;
}

}  // namespace
