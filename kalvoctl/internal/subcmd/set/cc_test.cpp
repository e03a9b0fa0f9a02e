// set, start and stop consistency_check, and replace physical_drive.
#include <gtest/gtest.h>

#include "internal/subcmd/set/set.h"
#include "testing/command_fixture.h"

namespace kalvoctl::set {
namespace {

using testing::ScopedTimeZone;

// Adds nothing to the shared fixture, which supplies Run(), Methods() and the server_ that records
// requests and plays back replies.
class CCCommandTest : public testing::CommandTest {};

// Runs every row against the same server and checks the exit code and the start of the error text.
TEST_F(CCCommandTest, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> words;
    int code;
    // Compared as a prefix, so a row may stop early, as the one ending in "Invalid DG IDs: " does,
    // and leave the rest of the line open.
    std::string first_line;
  };
  // Some rows pin which check speaks first. "yearly" without a date is reported as an unknown
  // mode, not as a wrong argument count, while "hourly" without one is a count error. 2022/02/29
  // has a month and a day within range but is no calendar date, since 2022 is not a leap year, so
  // the whole date is named; 2022/1/32 fails on the day alone. The year -2147483648 is the lowest
  // 32-bit value and still ends as a date before 1970. The row with "none" followed by an ID is
  // the one that expects code 2.
  const Case cases[] = {
      {{"set", "cc", "policy"}, 3, "Set consistency check failed: Requires at least 2 argument(s)"},
      {{"set", "cc", "schedule_mode", "daily", "2022/02/29", "12"}, 3, "Set consistency check failed: Invalid date: 2022/02/29"},
      {{"set", "cc", "schedule_mode", "daily", "1960/01/01", "0"}, 3,
       "Set consistency check failed: Invalid date: 1960/01/01 is before 1970/01/01 00:00 UTC"},
      {{"set", "cc", "schedule_mode", "hourly", "-2147483648/1/1", "0"}, 3,
       "Set consistency check failed: Invalid date: -2147483648/1/1 is before 1970/01/01 00:00 UTC"},
      {{"set", "cc", "schedule_mode", "weekly", "2022/05/01", "24"}, 3, "Set consistency check failed: Invalid hour: 24"},
      {{"set", "cc", "schedule_mode", "weekly", "2022/13/01", "2"}, 3, "Set consistency check failed: Invalid month: 13"},
      {{"set", "cc", "schedule_mode", "weekly", "2022/1/32", "2"}, 3, "Set consistency check failed: Invalid day: 32"},
      {{"set", "cc", "schedule_mode", "weekly", "x/1/3", "2"}, 3, "Set consistency check failed: Invalid year: x"},
      {{"set", "cc", "schedule_mode", "daily", "2022-05-01", "2"}, 3, "Set consistency check failed: Failed to parse date: 2022-05-01"},
      {{"set", "cc", "schedule_mode", "off", "2022/05/01", "12"}, 3, "Set consistency check failed: Need exactly 2 arguments"},
      {{"set", "cc", "schedule_mode", "hourly"}, 3, "Set consistency check failed: Need exactly 4 arguments"},
      {{"set", "cc", "schedule_mode", "yearly"}, 3, "Set consistency check failed: Unknown schedule_mode value: yearly"},
      {{"set", "cc", "policy", "auto_fix", "extra"}, 3, "Set consistency check failed: Need exactly 2 arguments"},
      {{"set", "cc", "policy", "fix"}, 3, "Set consistency check failed: Unknown consistency check policy: fix"},
      {{"set", "cc", "excluded_dgs", "none", "1"}, 2, "Set consistency check failed: "},
      {{"set", "cc", "speed", "1"}, 3, "Set consistency check failed: Unknown consistency check config: speed"},
      {{"start", "cc"}, 3, "Start consistency check failed: Requires at least 1 argument(s)"},
      {{"start", "cc", "task"}, 3, "Start consistency check failed: only manual_task supported"},
      {{"start", "cc", "manual_task", "4"}, 3, "Start consistency check failed: Invalid DG IDs: "},
      {{"start", "cc", "manual_task", "-p", "fix"}, 3, "Start consistency check failed: Unknown consistency check policy: fix"},
      {{"stop", "cc"}, 3, "Stop consistency check failed: Requires exactly 1 argument(s)"},
      {{"stop", "cc", "manual_task"}, 3, "Stop consistency check failed: only current_task supported"},
      {{"replace", "pd", "0"}, 3, "Replace physical drive failed: Requires exactly 2 argument(s)"},
      {{"replace", "pd", "x", "/dev/nvme1"}, 3,
       "Replace physical drive failed: Specified incorrect PD ID format: parsing \"x\": invalid syntax"},
      {{"replace", "pd", "0", "PhysicalDrive3"}, 3,
       "Replace physical drive failed: Invalid prefix: PhysicalDrive3 (Expects: [/dev/nvme /dev/sd kalvo.blk: t10. naa. "
       "nqn. uuid. eui.])"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.words);
    EXPECT_EQ(o.code, c.code) << c.words.back();
    // Any further lines are cut off. Without a newline, find() gives npos and the whole text is
    // kept.
    const std::string line = o.err.substr(0, o.err.find('\n'));
    EXPECT_TRUE(line.starts_with(c.first_line)) << line;
  }
  // Checked once after the loop, which covers all rows: a request from any of them would still be
  // listed here.
  EXPECT_TRUE(Methods().empty());
}

TEST_F(CCCommandTest, SetRequests) {
  // The date and hour are read as local time, so the expected epochs below hold for UTC+8 and
  // would differ under the machine's own zone.
  ScopedTimeZone shanghai("Asia/Shanghai");
  for (const char* method : {"CCSetScheduleMode", "CCSetPolicy", "CCSetExcludedDGs"}) server_.Reply(method, ::kvapi::Void());
  EXPECT_EQ(Run({"set", "cc", "schedule_mode", "daily", "2024/02/29", "12"}).code, 0);
  // Month and day are accepted without leading zeros.
  EXPECT_EQ(Run({"set", "cc", "schedule_mode", "weekly", "2022/5/1", "0"}).code, 0);
  EXPECT_EQ(Run({"set", "cc", "schedule_mode", "continuously"}).code, 0);
  auto modes = server_.RequestsOf<::kvapi::CCSetScheduleModeRequest>("CCSetScheduleMode");
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[0].mode(), ::kvapi::CCS_DAILY);
  // Noon at +8 is 04:00 UTC on the same day, and midnight on 2022-05-01 is 16:00 UTC on the day
  // before.
  EXPECT_EQ(modes[0].base_epoch(), 1709179200u) << "2024-02-29 12:00 +0800";
  EXPECT_EQ(modes[1].base_epoch(), 1651334400u) << "2022-05-01 00:00 +0800";
  EXPECT_EQ(modes[2].mode(), ::kvapi::CCS_CONTINUOUSLY);
  // This mode takes no date, so the field stays at its default of 0.
  EXPECT_EQ(modes[2].base_epoch(), 0u);

  Outcome policy = Run({"set", "cc", "policy", "auto_fix", "--format", "json"});
  // The status line goes to the error stream even with JSON output, which leaves the other stream
  // as one parseable document.
  EXPECT_EQ(policy.err, "Set consistency check successfully.\n");
  EXPECT_EQ(policy.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": null\n}\n");
  // at() throws on an empty list, so a request that never arrived fails the test instead of
  // reading out of bounds.
  EXPECT_EQ(server_.RequestsOf<::kvapi::CCSetPolicyRequest>("CCSetPolicy").at(0).policy(), ::kvapi::CCP_AUTO_FIX);

  // "none" still sends a request, one with an empty list.
  Run({"set", "cc", "excluded_dgs", "none"});
  Run({"set", "cc", "excluded_dgs", "0-1", "3", "1"});
  auto excluded = server_.RequestsOf<::kvapi::CCSetExcludedDGsRequest>("CCSetExcludedDGs");
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[0].dg_ids_size(), 0);
  // The range 0-1 expands to 0 and 1, the repeated 1 is dropped and the 3 follows, giving 0, 1, 3.
  EXPECT_EQ(std::vector<std::uint32_t>(excluded[1].dg_ids().begin(), excluded[1].dg_ids().end()),
            (std::vector<std::uint32_t>{0, 1, 3}));
}

TEST_F(CCCommandTest, StartStopAndReplaceRequests) {
  for (const char* method : {"CCStartManualTask", "CCStopCurrentTask"}) server_.Reply(method, ::kvapi::Void());
  server_.Reply("PhysicalDriveReplace", ::kvapi::PhysicalDriveReplaceReply());
  // The option takes auto_fix as its value, and the words after it are the group IDs.
  EXPECT_EQ(Run({"start", "cc", "manual_task", "-p", "auto_fix", "2", "3"}).code, 0);
  EXPECT_EQ(Run({"start", "cc", "manual_task"}).code, 0);
  auto starts = server_.RequestsOf<::kvapi::CCStartManualTaskRequest>("CCStartManualTask");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(starts[0].dg_ids().begin(), starts[0].dg_ids().end()),
            (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(starts[0].policy(), ::kvapi::CCP_AUTO_FIX);
  // Without IDs or -p the request still goes out, with an empty list and CCP_NONE.
  EXPECT_EQ(starts[1].dg_ids_size(), 0);
  EXPECT_EQ(starts[1].policy(), ::kvapi::CCP_NONE);

  // Takes the place of the success reply set above for this method. The server's code becomes the
  // exit code, and its message follows the command's own prefix.
  server_.Fail("CCStopCurrentTask", 9, "No running consistency check task");
  Outcome stop = Run({"stop", "cc", "current_task"});
  EXPECT_EQ(stop.code, 9);
  EXPECT_EQ(stop.err, "Stop consistency check failed: No running consistency check task\n");

  EXPECT_EQ(Run({"replace", "pd", "0", "/dev/nvme1n1"}).err, "Replace physical drive successfully.\n");
  // The shortened verb "rep" runs the same command, and an ID that begins with one of the accepted
  // prefixes is enough here.
  EXPECT_EQ(Run({"rep", "pd", "1", "nqn.new"}).code, 0);
  auto replaces = server_.RequestsOf<::kvapi::PhysicalDriveReplaceRequest>("PhysicalDriveReplace");
  ASSERT_EQ(replaces.size(), 2u);
  EXPECT_EQ(replaces[0].old_pd(), 0);
  // The old drive goes out as a number, the new device as the text that was typed.
  EXPECT_EQ(replaces[0].new_dev_id(), "/dev/nvme1n1");
  EXPECT_EQ(replaces[1].new_dev_id(), "nqn.new");
}

}  // namespace
}  // namespace kalvoctl::set
