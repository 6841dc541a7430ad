// Time windows: absolute and recurring ranges over partially specified moments.
#include "runtime/time_window.h"

#include <array>
#include <utility>

namespace {

constexpr size_t kCalendarFields = 4;  // year, month, day of month, weekday

/// The components of a bound, in comparison order.
std::array<const TmField*, 6> fields_of(const TmPartial& p) {
    return {&p.year, &p.month, &p.mday, &p.wday, &p.hour, &p.min};
}

std::array<int, 6> values_of(const struct tm& t) {
    return {t.tm_year, t.tm_mon, t.tm_mday, t.tm_wday, t.tm_hour, t.tm_min};
}

/// Sign of bound minus now at the first specified component where they differ; 0 when none does.
int compare_specified(const struct tm& now, const TmPartial& bound) {
    auto fields = fields_of(bound);
    auto values = values_of(now);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i]->specified || fields[i]->value == values[i]) continue;
        return fields[i]->value < values[i] ? -1 : 1;
    }
    return 0;
}

/// Sign of now's time of day minus the bound's, over what the bound specifies; 0 when it
/// specifies neither hour nor minute. An hour without a minute compares the hours only.
int compare_time_of_day(const struct tm& now, const TmPartial& bound) {
    std::pair<int, int> mine{now.tm_hour, now.tm_min};
    if (bound.hour.specified) {
        if (!bound.min.specified) mine.second = 0;
        std::pair<int, int> theirs{bound.hour.value, bound.min.specified ? bound.min.value : 0};
        return mine < theirs ? -1 : mine > theirs ? 1 : 0;
    }
    if (bound.min.specified)
        return now.tm_min < bound.min.value ? -1 : now.tm_min > bound.min.value;
    return 0;
}

}  // namespace

bool in_absolutetimerange(const struct tm& now, const TmPartial& start, const TmPartial& end) {
    return compare_specified(now, start) <= 0 && compare_specified(now, end) >= 0;
}

bool in_alltimerange(const struct tm& now, const TmPartial& start, const TmPartial& end) {
    auto from = fields_of(start);
    auto to = fields_of(end);
    auto values = values_of(now);
    for (size_t i = 0; i < kCalendarFields; ++i) {
        if (from[i]->specified && from[i]->value > values[i]) return false;
        if (to[i]->specified && to[i]->value < values[i]) return false;
    }
    return compare_time_of_day(now, start) >= 0 && compare_time_of_day(now, end) <= 0;
}
