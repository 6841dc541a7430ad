// Time windows: absolute and recurring ranges over partially specified moments.
#pragma once

#include <ctime>

/// One component of a partially specified moment.
struct TmField {
    bool specified = false;
    int value = 0;  ///< in the units of struct tm (years since 1900, months 0-11, Sunday 0)
};
/// A partially specified moment, filled from the configuration's time fields.
struct TmPartial {
    TmField year, month, mday, wday, hour, min;
};
/// True when now lies between start and end compared lexicographically (year, month, day,
/// weekday, hour, minute), each bound on its specified components only.
bool in_absolutetimerange(const struct tm& now, const TmPartial& start, const TmPartial& end);
/// True when now lies in the recurring window: every specified calendar component of start is
/// at most now's and of end at least now's; hour and minute compare as one time of day.
bool in_alltimerange(const struct tm& now, const TmPartial& start, const TmPartial& end);
