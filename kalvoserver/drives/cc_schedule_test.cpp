/*
 * Checks the due test and the forecast of the consistency-check schedule against tables of local
 * times. The fixture puts the process on one fixed zone rule with daylight saving, so the expected
 * dates do not depend on the host's zone. Inputs are written as local times and turned into epoch
 * seconds, and forecasts are turned back into text, so a failing row shows a readable date. The
 * last test walks whole local days minute by minute to show how often a daily schedule starts when
 * the clock changes.
 */
#include "drives/cc_schedule.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// US Eastern rules without the zone database: daylight saving from the second
// Sunday of March at 02:00 to the first Sunday of November at 02:00 (in 2026:
// 8 March and 1 November).
constexpr const char* kZone = "EST5EDT,M3.2.0,M11.1.0";

// The environment and the C library's zone belong to the whole process, so the fixture puts back
// what it found; otherwise tests run later in the same binary would work in this zone.
class CcScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may no longer hold once setenv replaces
    // the variable. The flag tells an unset variable from an empty one.
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_tz_ = true;
    setenv("TZ", kZone, 1);
    // localtime_r is not required to look at TZ again, so the new rule is loaded here, before a
    // test converts a time.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      // A variable that was not there is removed again: an empty TZ is not the same as none, which
      // selects the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

  std::string saved_;
  bool had_tz_ = false;
};

// Seconds of a local time; `dst` picks the side of a repeated hour (-1: the
// zone decides).
std::int64_t at(int year, int month, int day, int hour, int minute, int second = 0, int dst = -1) {
  std::tm t{};
  // tm counts years from 1900 and months from 0: June 2026 is stored as 126 and 5.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // On 1 November 2026 the local time 01:30 comes twice: 1 picks the EDT one (05:30 UTC), 0 the
  // EST one an hour later (06:30 UTC).
  t.tm_isdst = dst;
  // mktime normalises fields out of range, so a day after the last of a month, which daily_starts
  // may pass as day + 1, becomes the first of the next month.
  return static_cast<std::int64_t>(std::mktime(&t));
}

// The zone abbreviation is part of the text because 01:00 EDT and 01:00 EST on the autumn change
// are 3600 seconds apart and would otherwise read the same.
std::string local_text(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a %Y-%m-%d %H:%M %Z", &tm);
  return text;
}

TEST_F(CcScheduleTest, NextRunTime) {
  // The bases lie in January, under standard time, while many rows ask in summer: adding whole
  // days of 86400 seconds to a base would land an hour off. Each base is also earlier than the
  // times asked with it, since a base still ahead would be returned as it is.
  const std::int64_t daily_base = at(2026, 1, 10, 2, 30);
  const std::int64_t wednesday = at(2026, 1, 7, 4, 15);
  const std::int64_t the_31st = at(2026, 1, 31, 10, 20);
  const std::int64_t the_29th = at(2026, 1, 29, 6, 0);
  struct Case {
    const char* name;
    kvapi::CCScheduleMode mode;
    std::int64_t base;
    std::int64_t now;
    const char* next;
  };
  // The base's minutes play no part, so 02:30 gives 02:00, and at 02:40 that hour has already
  // come. From 01:30 EDT on 1 November the next full hour is 01:00 EST; from 01:30 EST on 8 March
  // it is 03:00 EDT. On 31 January at 11:00 the base's hour 10 has passed and February has no
  // 31st, which leaves 31 March.
  const Case cases[] = {
      {"hourly: the next full hour", kvapi::CCS_HOURLY, daily_base, at(2026, 6, 1, 3, 10), "Mon 2026-06-01 04:00 EDT"},
      {"hourly: into the repeated hour", kvapi::CCS_HOURLY, daily_base, at(2026, 11, 1, 1, 30, 0, 1),
       "Sun 2026-11-01 01:00 EST"},
      {"hourly: over the skipped hour", kvapi::CCS_HOURLY, daily_base, at(2026, 3, 8, 1, 30),
       "Sun 2026-03-08 03:00 EDT"},
      {"daily: hour passed, tomorrow", kvapi::CCS_DAILY, daily_base, at(2026, 6, 1, 3, 10), "Tue 2026-06-02 02:00 EDT"},
      {"daily: in the hour, tomorrow", kvapi::CCS_DAILY, daily_base, at(2026, 6, 1, 2, 40), "Tue 2026-06-02 02:00 EDT"},
      {"daily: before the hour, today", kvapi::CCS_DAILY, daily_base, at(2026, 6, 1, 1, 10), "Mon 2026-06-01 02:00 EDT"},
      {"daily: over the month end", kvapi::CCS_DAILY, daily_base, at(2026, 6, 30, 23, 0), "Wed 2026-07-01 02:00 EDT"},
      {"daily: into the spring change", kvapi::CCS_DAILY, daily_base, at(2026, 3, 7, 3, 10),
       "Sun 2026-03-08 03:00 EDT"},  // 02:00 does not exist that day
      {"daily: into the autumn change", kvapi::CCS_DAILY, at(2026, 1, 10, 1, 30), at(2026, 10, 31, 3, 0),
       "Sun 2026-11-01 01:00 EDT"},
      {"daily: after the autumn change", kvapi::CCS_DAILY, daily_base, at(2026, 11, 1, 3, 10),
       "Mon 2026-11-02 02:00 EST"},
      {"weekly: Friday to Wednesday", kvapi::CCS_WEEKLY, wednesday, at(2026, 6, 5, 10, 0), "Wed 2026-06-10 04:00 EDT"},
      {"weekly: Monday to Wednesday", kvapi::CCS_WEEKLY, wednesday, at(2026, 6, 8, 10, 0), "Wed 2026-06-10 04:00 EDT"},
      {"weekly: Wednesday before the hour", kvapi::CCS_WEEKLY, wednesday, at(2026, 6, 10, 3, 0),
       "Wed 2026-06-10 04:00 EDT"},
      {"weekly: Wednesday at the hour", kvapi::CCS_WEEKLY, wednesday, at(2026, 6, 10, 4, 15),
       "Wed 2026-06-17 04:00 EDT"},
      {"weekly: over the spring change", kvapi::CCS_WEEKLY, wednesday, at(2026, 3, 6, 12, 0),
       "Wed 2026-03-11 04:00 EDT"},
      {"monthly: 30 April to 31 May", kvapi::CCS_MONTHLY, the_31st, at(2026, 4, 30, 10, 0), "Sun 2026-05-31 10:00 EDT"},
      {"monthly: past the 31st, February skipped", kvapi::CCS_MONTHLY, the_31st, at(2026, 1, 31, 11, 0),
       "Tue 2026-03-31 10:00 EDT"},
      {"monthly: before the day", kvapi::CCS_MONTHLY, the_31st, at(2026, 3, 15, 0, 0), "Tue 2026-03-31 10:00 EDT"},
      {"monthly: the day, before the hour", kvapi::CCS_MONTHLY, the_31st, at(2026, 3, 31, 9, 0),
       "Tue 2026-03-31 10:00 EDT"},
      {"monthly: over the year end", kvapi::CCS_MONTHLY, the_31st, at(2026, 12, 31, 10, 20),
       "Sun 2027-01-31 10:00 EST"},
      {"monthly: the 29th skips a short February", kvapi::CCS_MONTHLY, the_29th, at(2026, 2, 10, 0, 0),
       "Sun 2026-03-29 06:00 EDT"},
      {"monthly: the 29th of a leap February", kvapi::CCS_MONTHLY, the_29th, at(2028, 2, 10, 0, 0),
       "Tue 2028-02-29 06:00 EST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table keeps bases signed, as at returns them; the cast keeps their value because these
    // dates lie after 1970.
    EXPECT_EQ(local_text(cc_next_run_time(c.mode, static_cast<std::uint64_t>(c.base), c.now)), c.next);
  }
}

TEST_F(CcScheduleTest, NextRunTimeWithoutAForecast) {
  const std::int64_t base = at(2026, 6, 1, 2, 30);
  // Asking 99 seconds after the base rules out the answer for a base still ahead, so the 0 comes
  // from the mode.
  for (auto mode : {kvapi::CCS_OFF, kvapi::CCS_CONTINUOUSLY}) EXPECT_EQ(cc_next_run_time(mode, base, base + 99), 0);
  // One second before the base the answer is the base itself, 02:30 and not rounded to 02:00.
  for (auto mode : {kvapi::CCS_HOURLY, kvapi::CCS_DAILY, kvapi::CCS_WEEKLY, kvapi::CCS_MONTHLY})
    EXPECT_EQ(cc_next_run_time(mode, base, base - 1), base) << "a base in the future is the next run";
  EXPECT_EQ(cc_next_run_time(static_cast<kvapi::CCScheduleMode>(9), base, base + 99), -1);
}

TEST_F(CcScheduleTest, StartDue) {
  const std::int64_t base = at(2026, 1, 7, 2, 30);  // a Wednesday
  const std::int64_t the_31st = at(2026, 1, 31, 10, 20);
  struct Case {
    const char* name;
    kvapi::CCScheduleMode mode;
    std::int64_t base;
    std::int64_t now;
    bool due;
  };
  // Each row meets or breaks one condition. Hourly at 17:30 matches the base's 02:30 by its minute
  // alone, while daily at 03:30 fails on the hour. The row a day before the base has the same
  // minute and hour, so only the base's limit refuses it. A base on the 31st is not moved to 30
  // April.
  const Case cases[] = {
      {"off", kvapi::CCS_OFF, base, at(2026, 6, 3, 2, 30), false},
      {"continuously", kvapi::CCS_CONTINUOUSLY, base, at(2026, 6, 3, 17, 1), true},
      {"continuously, before the base", kvapi::CCS_CONTINUOUSLY, base, base - 1, false},
      {"unknown mode", static_cast<kvapi::CCScheduleMode>(9), base, at(2026, 6, 3, 2, 30), false},
      {"hourly at the minute", kvapi::CCS_HOURLY, base, at(2026, 6, 3, 17, 30), true},
      {"hourly, another minute", kvapi::CCS_HOURLY, base, at(2026, 6, 3, 17, 31), false},
      {"daily: first second of the minute", kvapi::CCS_DAILY, base, at(2026, 6, 1, 2, 30, 0), true},
      {"daily: last second of the minute", kvapi::CCS_DAILY, base, at(2026, 6, 1, 2, 30, 59), true},
      {"daily: the next minute", kvapi::CCS_DAILY, base, at(2026, 6, 1, 2, 31), false},
      {"daily: another hour", kvapi::CCS_DAILY, base, at(2026, 6, 1, 3, 30), false},
      {"daily: the base itself", kvapi::CCS_DAILY, base, base, true},
      {"daily: a day before the base", kvapi::CCS_DAILY, base, base - 86400, false},
      {"weekly on Wednesday", kvapi::CCS_WEEKLY, base, at(2026, 6, 10, 2, 30), true},
      {"weekly on Thursday", kvapi::CCS_WEEKLY, base, at(2026, 6, 11, 2, 30), false},
      {"monthly on the 31st", kvapi::CCS_MONTHLY, the_31st, at(2026, 5, 31, 10, 20), true},
      {"monthly on 30 April", kvapi::CCS_MONTHLY, the_31st, at(2026, 4, 30, 10, 20), false},
      {"monthly, another hour", kvapi::CCS_MONTHLY, the_31st, at(2026, 5, 31, 11, 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cc_start_due(c.mode, static_cast<std::uint64_t>(c.base), c.now), c.due);
  }
}

// The minutes of one local day on which a daily schedule starts.
std::vector<std::string> daily_starts(std::int64_t base, int year, int month, int day) {
  std::vector<std::string> starts;
  const std::int64_t from = at(year, month, day, 0, 0);
  // The end is the next local midnight and not 86400 seconds on, because the day of the spring
  // change has 23 hours and that of the autumn change 25.
  const std::int64_t to = at(year, month, day + 1, 0, 0);
  // Both ends fall on full minutes and the due rule holds for a whole minute, so a step of 60
  // seconds meets each matching minute once.
  for (std::int64_t t = from; t < to; t += 60)
    if (cc_start_due(kvapi::CCS_DAILY, static_cast<std::uint64_t>(base), t)) starts.push_back(local_text(t));
  return starts;
}

TEST_F(CcScheduleTest, DailyStartsOverTheClockChanges) {
  const std::int64_t at_0230 = at(2026, 1, 10, 2, 30);
  const std::int64_t at_0130 = at(2026, 1, 10, 1, 30);
  EXPECT_EQ(daily_starts(at_0230, 2026, 6, 1), std::vector<std::string>{"Mon 2026-06-01 02:30 EDT"});
  EXPECT_TRUE(daily_starts(at_0230, 2026, 3, 8).empty()) << "02:30 does not exist on the spring change";
  // At 02:00 EDT the clock goes back to 01:00 EST, so 01:30 is reached twice, 3600 seconds apart;
  // the due rule compares local times and accepts both.
  EXPECT_EQ(daily_starts(at_0130, 2026, 11, 1),
            (std::vector<std::string>{"Sun 2026-11-01 01:30 EDT", "Sun 2026-11-01 01:30 EST"}))
      << "the repeated hour matches twice";
  // 02:30 lies behind the repeated hour, so it comes once, in standard time.
  EXPECT_EQ(daily_starts(at_0230, 2026, 11, 1), std::vector<std::string>{"Sun 2026-11-01 02:30 EST"});
}

}  // namespace
}  // namespace kalvo
