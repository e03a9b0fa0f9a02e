// The local-time arithmetic of the consistency-check schedule: whether a
// scheduled check is due now, and when the next one will be. Both work on the
// wall-clock seconds given and the process's time zone (localtime_r, mktime),
// so daylight-saving changes follow the zone's rules.
#pragma once

#include <cstdint>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

// True when a scheduled check may start at `now`: not before `base_epoch`,
// and by `mode`, the local time of `now` matching that of the base in the
// minute (hourly), minute and hour (daily), and the weekday (weekly) or the
// day of month (monthly) too; always when continuous, never when off or for
// an unknown mode. The rule holds for the whole matching minute.
bool cc_start_due(kvapi::CCScheduleMode mode, std::uint64_t base_epoch, std::int64_t now);

// The forecast of the next scheduled start, rounded to the full local hour:
// 0 when off or continuous, the base while it lies ahead, -1 for an unknown
// mode. Hourly: the next full hour; daily: the base's hour today or, once it
// has come, tomorrow; weekly: that hour on the base's weekday, a week on when
// it is today and the hour has come; monthly: that hour on the base's day of
// month, a month on when it has come, skipping months that lack the day.
std::int64_t cc_next_run_time(kvapi::CCScheduleMode mode, std::uint64_t base_epoch, std::int64_t now);

}  // namespace kalvo
