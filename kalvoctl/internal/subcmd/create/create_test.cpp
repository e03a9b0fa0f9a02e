/*
 * Runs the create commands against a fake service and a fake device tree, and checks exit codes,
 * output texts and the requests that were sent. A test first sets the device files and the canned
 * replies, then runs the command words and reads back what the service received. The last two
 * tests drive ProgressDots directly with short or very long periods, using a stream buffer that is
 * safe to read while another thread writes to it.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/subcmd/create/progress_dots.h"
#include "linux_view.h"
#include "testing/command_fixture.h"
#include "testing/golden.h"

namespace kalvoctl::create {
namespace {

using testing::Text;

class CreateTest : public testing::CommandTest {
 protected:
  // Stands in for the device tree, so the existence check depends on the files a test adds and not
  // on the machine.
  kalvo::testing::LinuxView view_;
};

TEST_F(CreateTest, ArgumentErrorsSendNothing) {
  // Only this node exists, so the range /dev/nvme0-1 below passes its first name and fails on the
  // second.
  view_.file("/dev/nvme0", "");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string first_line;
  };
  // The codes tell the kinds of refusal apart: 3 for syntax, 9 for a missing device, 14 for a zero
  // size. 100MB is among the failures because it is 100000000 bytes, under the minimum of
  // 104857600.
  const Case cases[] = {
      {{"create", "pd"}, 3, "Create physical drive failed: Requires at least 1 argument(s)"},
      {{"create", "pd", "PhysicalDrive3"}, 3,
       "Create physical drive failed: Invalid prefix: PhysicalDrive3 (Expects: [/dev/nvme /dev/sd nqn. uuid. "
       "\\\\?\\scsi#disk&ven_nvme])"},
      {{"create", "pd", "nqn.x", "--size", "50M"}, 3, "Create physical drive failed: Size is not valid"},
      {{"create", "pd", "nqn.x", "--size", "100MB"}, 3, "Create physical drive failed: Size is not valid"},
      {{"create", "pd", "/dev/nvme0-1"}, 9, "Create physical drive failed: Device does not exist: /dev/nvme1"},
      {{"create", "pd", "/dev/sda"}, 9, "Create physical drive failed: Device does not exist: /dev/sda"},
      {{"create", "dg", "RAID5"}, 3, "Create drive group failed: Requires at least 2 argument(s)"},
      {{"create", "dg", "Raid5", "0-2"}, 3, "Create drive group failed: Unsupported DG mode Raid5"},
      {{"create", "dg", "RAID1", "0", "-b", "-f"}, 3,
       "Create drive group failed: Invalid init flag: -b -z -f are mutually exclusive"},
      {{"create", "dg", "RAID5", "0-32"}, 3, "Create drive group failed: Specified PD ID incorrect: "},
      {{"create", "vd"}, 3, "Create virtual drive failed: Requires at least 1 argument(s)"},
      {{"create", "vd", "x"}, 3, "Create virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"create", "vd", "0", "ten"}, 3, "Create virtual drive failed: Specified VD size in incorrect format: "},
      {{"create", "vd", "0", "0"}, 14, "Create virtual drive failed: Can not create zero size VD"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.words);
    EXPECT_EQ(o.code, c.code) << c.words[2];
    const std::string line = o.err.substr(0, o.err.find('\n'));
    // Compared as a beginning, since some expected texts stop before the parser's own wording.
    EXPECT_TRUE(line.starts_with(c.first_line)) << line;
  }
  // No case may have reached the service, which shows that every refusal came from the check step.
  EXPECT_TRUE(Methods().empty());
}

TEST_F(CreateTest, PhysicalDrivesFromARangeOfDevicePaths) {
  view_.file("/dev/nvme0", "").file("/dev/nvme1", "").file("/dev/nvme2", "");
  // The three entries take the printer's three paths: a name that differs from the guid, a name
  // equal to it, and a failure.
  server_.Reply("PhysicalDriveCreate", Text<::kvapi::PhysicalDriveCreateReply>(R"(
    pds { reqname: "/dev/nvme0" guid: "nqn.a" pd_id: 0 }
    pds { reqname: "nqn.b" guid: "nqn.b" pd_id: 1 }
    pds { reqname: "/dev/nvme2" code: 6 error_message: "PD already exists" })"));
  // 100MiB is exactly the minimum and has to pass, as only smaller sizes are refused.
  Outcome o = Run({"create", "pd", "/dev/nvme0-2", "-q", "--size", "100MiB"});
  // The call itself succeeded, so this is the partial error's code and not the 6 of the failed
  // drive.
  EXPECT_EQ(o.code, 1001);
  EXPECT_EQ(o.out, "");
  // The overall outcome comes first, then one line for each drive in the order of the reply,
  // successes included.
  EXPECT_EQ(o.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (/dev/nvme0: nqn.a) successfully.\n"
            "Create physical drive PD1 (nqn.b) successfully.\n"
            "Create physical drive /dev/nvme2 failed: PD already exists\n");
  auto requests = server_.RequestsOf<::kvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(requests[0].nvme_devs().begin(), requests[0].nvme_devs().end()),
            (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"}));
  EXPECT_EQ(std::vector<int>(requests[0].pd_ids().begin(), requests[0].pd_ids().end()), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(requests[0].restricted_size(), 104857600u);
  EXPECT_FALSE(requests[0].door_bell_forward());
  EXPECT_GOLDEN("create_pd_json.txt", Run({"create", "pd", "nqn.b", "-q", "--format", "json"}).out);
}

TEST_F(CreateTest, DriveGroupAndVirtualDriveRequests) {
  server_.Reply("DriveGroupCreate", Text<::kvapi::DriveGroupCreateReply>("dg_id: 2"));
  server_.Reply("VirtualDriveCreate", Text<::kvapi::VirtualDriveCreateReply>("vd_id: 4"));
  // Drive 2 is given twice, by the range and by itself, and has to arrive once.
  Outcome dg = Run({"create", "dg", "RAID5", "0-2", "2", "-q"});
  EXPECT_EQ(dg.code, 0) << dg.err;
  EXPECT_EQ(dg.err, "Create drive group successfully.\nCreate drive group DG2 successfully.\n");
  // Covers the lower-case mode word and an init flag in one run.
  Run({"create", "dg", "raid10", "0", "1", "-z", "-q"});
  auto groups = server_.RequestsOf<::kvapi::DriveGroupCreateRequest>("DriveGroupCreate");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(groups[0].pd_ids().begin(), groups[0].pd_ids().end()),
            (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(groups[0].mode(), ::kvapi::DGM_RAID5);
  EXPECT_EQ(groups[0].init_type(), ::kvapi::DGIT_DEFAULT);
  EXPECT_EQ(groups[1].mode(), ::kvapi::DGM_RAID10);
  EXPECT_EQ(groups[1].init_type(), ::kvapi::DGIT_FOREGROUND);

  // G is a decimal unit: 10G has to arrive as 10000000000 bytes.
  Outcome vd = Run({"create", "vd", "0", "10G"});
  EXPECT_EQ(vd.err, "Create virtual drive successfully.\nCreate virtual drive DG0/VD4 successfully.\n");
  // Without a size word the request has to ask for all the space.
  Run({"create", "vd", "1", "-f"});
  auto drives = server_.RequestsOf<::kvapi::VirtualDriveCreateRequest>("VirtualDriveCreate");
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].size(), 10000000000u);
  EXPECT_FALSE(drives[0].all_size());
  EXPECT_TRUE(drives[1].all_size());
  EXPECT_TRUE(drives[1].force_clean());
  EXPECT_EQ(Run({"create", "vd", "0", "1G", "--format", "json"}).out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"DgId\": 0,\n"
            "        \"VdId\": 4\n    }\n}\n");
}

TEST_F(CreateTest, AFailedRequestEndsWithTheServiceCode) {
  // The service's code becomes the exit code unchanged, and its message follows the command's own
  // failure text.
  server_.Fail("DriveGroupCreate", 9, "PD1 is used by DG0");
  Outcome o = Run({"create", "dg", "RAID1", "0", "1", "-q"});
  EXPECT_EQ(o.code, 9);
  EXPECT_EQ(o.err, "Create drive group failed: PD1 is used by DG0\n");
}

TEST_F(CreateTest, DotsWhileTheRequestIsOutstandingOnATerminalOnly) {
  server_.Reply("DriveGroupCreate", Text<::kvapi::DriveGroupCreateReply>("dg_id: 0"));
  // Long enough for dots at one and two seconds.
  server_.Delay("DriveGroupCreate", std::chrono::milliseconds(2500));
  out_terminal_ = true;
  const auto start = std::chrono::steady_clock::now();
  Outcome shown = Run({"create", "dg", "RAID0", "0"});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(shown.code, 0) << shown.err;
  // One dot per whole second the request took, at most; the first is due
  // 1.5 s before the answer. A line break ends them, so the result line on
  // the same terminal starts a line of its own.
  ASSERT_GE(shown.out.size(), 2u) << shown.out;
  // The added one is the closing line break: a run of 2.5 s counts as 2 whole seconds, so at most
  // two dots and the break.
  EXPECT_LE(shown.out.size(), static_cast<std::size_t>(seconds.count()) + 1) << shown.out;
  // The first character that is not a dot has to be the last one, which rules out a second line
  // break or other text.
  EXPECT_EQ(shown.out.find_first_not_of('.'), shown.out.size() - 1) << shown.out;
  EXPECT_EQ(shown.out.back(), '\n') << shown.out;
  // Still a terminal here, so it is the flag alone that silences the dots.
  Outcome quiet = Run({"create", "dg", "RAID0", "0", "-q"});
  EXPECT_EQ(quiet.out, "");

  // Piped into a script: the JSON object alone, which a JSON parser reads.
  out_terminal_ = false;
  Outcome piped = Run({"create", "dg", "RAID0", "0", "--format", "json"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  ASSERT_FALSE(piped.out.empty());
  EXPECT_EQ(piped.out.front(), '{') << piped.out;
  // Parsing the whole output would fail if a dot came before or after the object.
  EXPECT_EQ(nlohmann::json::parse(piped.out)["Result"]["DgId"], 0);
}

// A stream target that the dots' thread may write while a test waits for
// what it wrote.
class WatchedText : public std::streambuf {
 public:
  // Whether `count` characters arrived within `limit` of real time.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    // The wait gives up the lock while it sleeps, so the writer can get in. The condition is
    // tested before sleeping as well, so characters that arrived earlier count.
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return text_.size() >= count; });
  }
  // Returns a copy made under the lock, which the caller can examine while writing goes on.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // No buffer area is ever set, so characters written to the stream arrive here one at a time and
  // can be seen at once.
  int_type overflow(int_type c) override {
    // An end-of-file value carries no character to store; the answer must differ from eof, which
    // would mean failure.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    {
      // The inner block ends the lock before the notification, so a woken waiter does not run into
      // a held mutex.
      std::lock_guard lock(mutex_);
      text_ += traits_type::to_char_type(c);
    }
    arrived_.notify_all();
    return c;
  }

 private:
  // Guards text_, which the dots' thread writes and the test thread reads.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
};

TEST(ProgressDots, NoDotAfterStop) {
  WatchedText watched;
  std::ostream out(&watched);
  {
    ProgressDots dots(out, false, std::chrono::milliseconds(1));
    // Thirty seconds is only the limit for a slow machine; the wait ends as soon as three
    // characters are there.
    ASSERT_TRUE(watched.wait_for(3, std::chrono::seconds(30))) << "no dots while running";
    dots.Stop();
    // Measured after Stop has returned, so any character beyond this length was written too late.
    const std::size_t at_stop = watched.text().size();
    // A hundred periods pass without another dot.
    EXPECT_FALSE(watched.wait_for(at_stop + 1, std::chrono::milliseconds(100))) << watched.text();
  }
  // Read after the block has destroyed the dots, so anything the destructor wrote would show here
  // as well.
  const std::string text = watched.text();
  EXPECT_EQ(text.find_first_not_of('.'), text.size() - 1) << "dots, then one line break: " << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(ProgressDots, NoLineBreakWithoutADot) {
  std::ostringstream out;
  ProgressDots quiet(out, true, std::chrono::milliseconds(1));
  // The first dot is an hour away, so Stop comes before any is due and has to return without
  // waiting for it.
  ProgressDots fast(out, false, std::chrono::hours(1));
  quiet.Stop();
  fast.Stop();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kalvoctl::create
