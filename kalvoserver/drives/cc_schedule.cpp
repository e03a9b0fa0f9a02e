#include "drives/cc_schedule.h"

#include <ctime>

namespace kalvo {

namespace {

std::tm local_time(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

bool same_wall_time(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min;
}

// The seconds of a local time whose fields may be out of range. A wall time
// the clock shows twice (the hour repeated when daylight saving ends) is its
// first showing; one it skips is what mktime makes of it.
std::int64_t to_epoch(std::tm fields) {
  std::tm normal = fields;
  normal.tm_isdst = -1;
  std::int64_t best = static_cast<std::int64_t>(std::mktime(&normal));
  for (int dst : {1, 0}) {
    std::tm probe = normal;
    probe.tm_isdst = dst;
    const std::int64_t at = static_cast<std::int64_t>(std::mktime(&probe));
    const std::tm shown = local_time(at);
    if (shown.tm_isdst == dst && same_wall_time(shown, normal) && at < best) best = at;
  }
  return best;
}

std::int64_t next_daily(const std::tm& now, const std::tm& base) {
  std::tm t = now;
  if (now.tm_hour >= base.tm_hour) ++t.tm_mday;
  t.tm_hour = base.tm_hour;
  return to_epoch(t);
}

std::int64_t next_weekly(const std::tm& now, const std::tm& base) {
  std::tm t = now;
  const int d = now.tm_wday - base.tm_wday;
  if (d > 0) t.tm_mday += 7 - d;
  if (d < 0) t.tm_mday += -d;
  if (d == 0 && now.tm_hour >= base.tm_hour) t.tm_mday += 7;
  t.tm_hour = base.tm_hour;
  return to_epoch(t);
}

std::int64_t next_monthly(const std::tm& now, const std::tm& base) {
  std::tm t = now;
  t.tm_mday = base.tm_mday;
  t.tm_hour = base.tm_hour;
  if (now.tm_mday > base.tm_mday || (now.tm_mday == base.tm_mday && now.tm_hour >= base.tm_hour)) ++t.tm_mon;
  // A month that lacks the day rolls into the next one: take the month after.
  for (int tries = 0; tries < 12; ++tries) {
    std::tm probe = t;
    const std::int64_t at = to_epoch(probe);
    const std::tm got = local_time(at);
    const int wanted_month = ((t.tm_mon % 12) + 12) % 12;
    if (got.tm_mon == wanted_month && got.tm_mday == base.tm_mday) return at;
    ++t.tm_mon;
  }
  return to_epoch(t);
}

}  // namespace

bool cc_start_due(kvapi::CCScheduleMode mode, std::uint64_t base_epoch, std::int64_t now) {
  if (now < 0 || static_cast<std::uint64_t>(now) < base_epoch) return false;
  const std::tm n = local_time(now);
  const std::tm b = local_time(static_cast<std::int64_t>(base_epoch));
  const bool minute = n.tm_min == b.tm_min;
  const bool hour = minute && n.tm_hour == b.tm_hour;
  switch (mode) {
    case kvapi::CCS_CONTINUOUSLY:
      return true;
    case kvapi::CCS_HOURLY:
      return minute;
    case kvapi::CCS_DAILY:
      return hour;
    case kvapi::CCS_WEEKLY:
      return hour && n.tm_wday == b.tm_wday;
    case kvapi::CCS_MONTHLY:
      return hour && n.tm_mday == b.tm_mday;
    default:
      return false;
  }
}

std::int64_t cc_next_run_time(kvapi::CCScheduleMode mode, std::uint64_t base_epoch, std::int64_t now) {
  if (mode == kvapi::CCS_OFF || mode == kvapi::CCS_CONTINUOUSLY) return 0;
  if (now < 0 || static_cast<std::uint64_t>(now) < base_epoch) return static_cast<std::int64_t>(base_epoch);
  std::tm n = local_time(now);
  const std::tm b = local_time(static_cast<std::int64_t>(base_epoch));
  const int past_hour = n.tm_min * 60 + n.tm_sec;
  n.tm_min = 0;
  n.tm_sec = 0;
  switch (mode) {
    case kvapi::CCS_HOURLY:
      // On the epoch, so that the repeated hour of a clock change counts.
      return now - past_hour + 3600;
    case kvapi::CCS_DAILY:
      return next_daily(n, b);
    case kvapi::CCS_WEEKLY:
      return next_weekly(n, b);
    case kvapi::CCS_MONTHLY:
      return next_monthly(n, b);
    default:
      return -1;
  }
}

}  // namespace kalvo
