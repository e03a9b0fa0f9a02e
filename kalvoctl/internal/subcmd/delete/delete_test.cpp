/*
 * Runs the delete commands through the command fixture and compares exit codes, both output
 * streams and the requests that the fake server received. Replies are set up on `server_` before a
 * run, and the requests are read back afterwards, so a test covers both what the user sees and
 * what the service is asked to do. Local drive groups come from a file placed in `view_`. Tests
 * that depend on dates fix the time zone first, since local midnight would otherwise vary with the
 * machine.
 */
#include <istream>
#include <streambuf>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/kvutils/prompt.h"
#include "internal/mdutil/md_config.h"
#include "internal/subcmd/delete/delete.h"
#include "linux_view.h"
#include "testing/command_fixture.h"
#include "testing/golden.h"

namespace kalvoctl::del {
namespace {

using testing::ScopedTimeZone;
using testing::Text;

class DeleteTest : public testing::CommandTest {
 protected:
  // gtest builds the fixture anew for every test, so each one starts with its own view.
  kalvo::testing::LinuxView view_;
};

// Runs every refusal of the check functions in one table and then makes sure that the server was
// never called.
TEST_F(DeleteTest, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    int code;
    std::string first_line;
  };
  // Several limits are tried one step outside: DG5 against a top of 4, and DG8 against 7 for
  // virtual drives. There DG4 still parses and is refused with code 9 instead of 3. 4294967296 is
  // 2^32, one more than a 32-bit id can hold. The SED answers show that the word has to match in
  // case and that an empty line is no consent.
  const Case cases[] = {
      {{"delete", "dg"}, "", 3, "Delete drive group failed: Requires at least 1 argument(s)"},
      {{"delete", "dg", "5"}, "", 3, "Delete drive group failed: Specified DG ID incorrect: "},
      {{"delete", "pd", "4294967296"}, "", 3, "Delete physical drive failed: Specified PD ID in incorrect format: "},
      {{"delete", "pd", "1", "32-33"}, "", 9,
       "Delete physical drive failed: Cannot delete imported bootable PD: 32,33, please delete the DG directly."},
      {{"delete", "vd", "0"}, "", 3, "Delete virtual drive failed: Requires at least 2 argument(s)"},
      {{"delete", "vd", "8", "0"}, "", 3, "Delete virtual drive failed: Specified DG ID incorrect format: "},
      {{"delete", "vd", "4", "0"}, "", 9,
       "Delete virtual drive failed: Cannot delete imported VD(s). Please delete the DG directly."},
      {{"delete", "vd", "0", "1-x"}, "", 3, "Delete virtual drive failed: Specified VD ID in incorrect format: 1-x"},
      {{"delete", "config"}, "", 3, "Delete config failed: Requires at least 1 argument(s)"},
      {{"delete", "config", "led", "x"}, "", 3, "Delete config failed: Requires exactly 1 argument(s)"},
      {{"delete", "config", "sed"}, "", 3, "Delete config failed: Requires exactly 2 argument(s)"},
      {{"delete", "config", "sed", "eui.1"}, "", 3, "Delete config failed: Invalid GUID: eui.1"},
      {{"delete", "config", "sed", "all"}, "avpysclqacofccfk\n", 3,
       "Delete config failed: Input text does not match AVPYSCLQACOFCCFK"},
      {{"delete", "config", "sed", "all"}, "\n", 3, "Delete config failed: Input text does not match AVPYSCLQACOFCCFK"},
      {{"delete", "config", "kalvo"}, "", 3, "Delete config failed: Config not found: kalvo"},
      {{"delete", "event"}, "", 3, "Delete event failed: Requires at least 1 argument(s)"},
      {{"delete", "event", "-e", "-2"}, "", 3, "Delete event failed: Argument 'max_entries' cannot be negative"},
      {{"delete", "event", "-d", "2022/5"}, "", 3, "Delete event failed: Failed to parse date: 2022/5"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.words, c.input);
    EXPECT_EQ(o.code, c.code) << c.words[1] << " " << c.words.back();
    // Only the start of the first line is compared, because some expected texts stop where the
    // parser's own wording begins.
    const std::string line = o.err.substr(0, o.err.find('\n'));
    EXPECT_TRUE(line.starts_with(c.first_line)) << line;
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(Methods().empty());
}

// Covers the split between groups deleted by the service and group 4, which is deleted locally.
TEST_F(DeleteTest, ServiceAndMdDriveGroups) {
  // The empty reply names no failed group, so DG0 counts as deleted. DG4 fails because no md
  // configuration has been placed in the view yet, which makes the result partial, with code 1001.
  server_.Reply("DriveGroupDelete", ::kvapi::DriveGroupDeleteReply());
  Outcome o = Run({"delete", "dg", "0", "4"});
  EXPECT_EQ(o.code, 1001);
  EXPECT_EQ(o.err,
            "Delete drive group failed: Failed to delete some DGs.\n"
            "Delete drive group DG0 successfully.\n"
            "Delete drive group DG4 failed: DG4 not found\n");
  auto requests = server_.RequestsOf<::kvapi::DriveGroupDeleteRequest>("DriveGroupDelete");
  ASSERT_EQ(requests.size(), 1u);
  // DG4 must not show up in the request, which carries service groups only.
  EXPECT_EQ(std::vector<std::uint32_t>(requests[0].dg_ids().begin(), requests[0].dg_ids().end()),
            std::vector<std::uint32_t>{0});

  ::kvapi::MDConfig config = Text<::kvapi::MDConfig>("dg_map { key: 4 value { id: 4 mode: \"raid1\" } }");
  // With the configuration in place DG4 can be found, and the same deletion now succeeds.
  view_.file(mdutil::kMDConfigPath, config.SerializeAsString());
  Outcome md = Run({"delete", "dg", "4", "--format", "json"});
  EXPECT_EQ(md.code, 0) << md.err;
  EXPECT_GOLDEN("delete_dg_json.txt", md.out);
  // Still the one request from the first run: a command with only DG4 sends none.
  EXPECT_EQ(server_.RequestsOf<::kvapi::DriveGroupDeleteRequest>("DriveGroupDelete").size(), 1u);
}

// The replies name one failed id each, and the other ids have to be reported as deleted.
TEST_F(DeleteTest, PartialFailuresOfPhysicalAndVirtualDrives) {
  server_.Reply("PhysicalDriveDelete", Text<::kvapi::PhysicalDriveDeleteReply>(
                                           R"(failed_pds { id: 2 code: 9 error_message: "PD2 is used by DG0" })"));
  Outcome pd = Run({"delete", "pd", "0-2"});
  EXPECT_EQ(pd.code, 1001);
  EXPECT_EQ(pd.err,
            "Delete physical drive failed: Failed to delete some PDs.\n"
            "Delete physical drive PD0 successfully.\nDelete physical drive PD1 successfully.\n"
            "Delete physical drive PD2 failed: PD2 is used by DG0\n");
  EXPECT_GOLDEN("delete_pd_json.txt", Run({"delete", "pd", "0-2", "--format", "json"}).out);

  server_.Reply("VirtualDriveDelete", Text<::kvapi::VirtualDriveDeleteReply>(
                                          R"(failed_vds { id: 2 code: 5 error_message: "VD2 not found" })"));
  // Id 3 is given twice, in the range and alone, and the group word 0 is not a drive id. The
  // request below must hold 3, 2, 1: each id once, highest first.
  Outcome vd = Run({"delete", "vd", "0", "1-3", "3", "-f"});
  EXPECT_EQ(vd.code, 1001);
  // Deleted drives come first, in the descending order of the request, and the failed one follows.
  EXPECT_EQ(vd.err,
            "Delete virtual drive failed: Failed to delete some VDs.\n"
            "Delete virtual drive DG0/VD3 successfully.\nDelete virtual drive DG0/VD1 successfully.\n"
            "Delete virtual drive DG0/VD2 failed: VD2 not found\n");
  auto requests = server_.RequestsOf<::kvapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(requests[0].vd_ids().begin(), requests[0].vd_ids().end()),
            (std::vector<std::uint32_t>{3, 2, 1}));
  EXPECT_TRUE(requests[0].force());

  // When the whole request fails, its code becomes the exit code and its message the only line,
  // with no result per drive.
  server_.Fail("VirtualDriveDelete", 14, "KALVO service is not ready");
  Outcome down = Run({"delete", "vd", "0", "1"});
  EXPECT_EQ(down.code, 14);
  EXPECT_EQ(down.err, "Delete virtual drive failed: KALVO service is not ready\n");
}

// Sends the three forms of a config deletion and compares the requests in the order of the runs.
TEST_F(DeleteTest, SedKeysAfterConfirmation) {
  server_.Reply("ConfigDelete", ::kvapi::ConfigDeleteReply());
  // The CRLF end shows that line ends are stripped before the answer is compared with the word.
  Outcome all = Run({"delete", "config", "sed", "all"}, "AVPYSCLQACOFCCFK\r\n");
  EXPECT_EQ(all.code, 0) << all.err;
  // The question goes to standard output and the outcome to standard error.
  EXPECT_EQ(all.out, "Do you really want to delete all SED key?\nRepeat AVPYSCLQACOFCCFK to continue: ");
  EXPECT_EQ(all.err, "Delete config successfully.\n");
  // A single GUID is deleted without a question, so this run needs no input.
  Run({"delete", "config", "sed", "nqn.one"});
  Run({"delete", "conf", "led", "--format", "json"});
  auto requests = server_.RequestsOf<::kvapi::ConfigDeleteRequest>("ConfigDelete");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].type(), ::kvapi::CT_SED);
  EXPECT_EQ(requests[0].sed_req().flags(), 1u);
  EXPECT_EQ(requests[0].sed_req().guid(), "");
  EXPECT_EQ(requests[1].sed_req().flags(), 0u);
  EXPECT_EQ(requests[1].sed_req().guid(), "nqn.one");
  EXPECT_EQ(requests[2].type(), ::kvapi::CT_LED);
  // For the LED configuration the sub-message must be absent, not merely empty.
  EXPECT_FALSE(requests[2].has_sed_req());
}

// Zero bytes without a line end, as /dev/zero gives them, up to `limit`
// (a bound for the test's own sake), counting what was taken.
class Zeroes : public std::streambuf {
 public:
  explicit Zeroes(std::size_t limit) : limit_(limit) {}
  std::size_t taken() const { return taken_; }

 protected:
  // Called when the current chunk is used up. The finished chunk is counted only now, so the one
  // being read is not yet included: after 1025 bytes taken() gives 1024. On the first call all
  // buffer pointers are null and nothing is added.
  int_type underflow() override {
    if (taken_ + (egptr() - gptr()) >= limit_) return traits_type::eof();
    taken_ += static_cast<std::size_t>(egptr() - eback());
    setg(chunk_, chunk_, chunk_ + sizeof chunk_);
    // underflow() has to return the next character without consuming it, and that is the zero at
    // the start of the chunk.
    return 0;
  }

 private:
  char chunk_[512] = {};
  std::size_t limit_;
  std::size_t taken_ = 0;
};

// Neither kind of input holds a usable answer. Both must end with code 2, unlike the 3 of a wrong
// word, and leave the keys alone.
TEST_F(DeleteTest, AConfirmationFromEndlessOrEndedInputIsRefused) {
  server_.Reply("ConfigDelete", ::kvapi::ConfigDeleteReply());
  // 64 MiB, far above the answer limit, so a reader without a bound would fail the check below
  // instead of hanging the test.
  Zeroes zeroes(64u << 20);
  std::istream endless_in(&zeroes);
  Outcome endless = RunWithInput({"delete", "config", "sed", "all"}, endless_in);
  EXPECT_EQ(endless.code, 2);
  EXPECT_EQ(endless.err, "Delete config failed: answer too long: more than 4096 bytes without a line end\n");
  // One chunk of 512 bytes is allowed on top, since the stream buffer hands out whole chunks.
  EXPECT_LE(zeroes.taken(), kvutils::kMaxAnswerBytes + 512) << "reading stopped at the bound";

  Outcome ended = Run({"delete", "config", "sed", "all"}, "");
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(ended.err, "Delete config failed: no answer: standard input ended\n");
  EXPECT_TRUE(server_.RequestsOf<::kvapi::ConfigDeleteRequest>("ConfigDelete").empty()) << "nothing deleted";
}

// Checks the numbers in the request itself: 0 entries without a date, then a date together with 5
// entries.
TEST_F(DeleteTest, EventRequests) {
  ScopedTimeZone shanghai("Asia/Shanghai");
  server_.Reply("EventDelete", ::kvapi::EventDeleteReply());
  EXPECT_EQ(Run({"delete", "event", "-e", "0"}).code, 0);
  Run({"delete", "ev", "-d", "2022/13/01", "-e", "5"});
  auto requests = server_.RequestsOf<::kvapi::EventDeleteRequest>("EventDelete");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].epoch(), 0);
  EXPECT_EQ(requests[0].entries(), 0);
  // Month 13 of 2022 is January 2023, and midnight at +0800 is 16:00 UTC on the day before.
  EXPECT_EQ(requests[1].epoch(), 1672502400) << "2023-01-01 00:00 +0800";
  EXPECT_EQ(requests[1].entries(), 5);
  EXPECT_EQ(LocalMidnight("2022/05/20"), 1652976000);
  EXPECT_FALSE(LocalMidnight("2022/05/x"));
  EXPECT_FALSE(LocalMidnight("2022/05/20/1"));
}

// Month 13 rolls over into the next year: the result names the day the
// roll-over made and how many events the service deleted.
TEST_F(DeleteTest, AnEventDeletionSaysHowManyWentAndBeforeWhen) {
  ScopedTimeZone shanghai("Asia/Shanghai");
  ::kvapi::EventDeleteReply reply;
  reply.set_deleted(42);
  server_.Reply("EventDelete", reply);
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  // The cases cover a date alone, where the usual 1000 is shown, a date with a number, a number
  // alone, and 0, which reads as all events.
  const Case cases[] = {
      {{"delete", "event", "-d", "2026/13/01"},
       "Deleted 42 events: those before 2027-01-01 00:00:00 +0800 CST, then all but the newest 1000.\n"},
      {{"delete", "event", "-d", "2026/13/01", "-e", "5"},
       "Deleted 42 events: those before 2027-01-01 00:00:00 +0800 CST, then all but the newest 5.\n"},
      {{"delete", "event", "-e", "7"}, "Deleted 42 events: all but the newest 7.\n"},
      {{"delete", "event", "-e", "0"}, "Deleted 42 events: all of them.\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.words);
    EXPECT_EQ(o.code, 0) << o.err;
    // The status line and the record go to different streams, so each is compared separately.
    EXPECT_EQ(o.err, "Delete event successfully.\n");
    EXPECT_EQ(o.out, c.line);
  }
  // The JSON record must carry the same rolled-over date, and 1000 instead of the -1 that was
  // sent.
  Outcome json = Run({"delete", "event", "-d", "2026/13/01", "--format", "json"});
  const nlohmann::json result = nlohmann::json::parse(json.out)["Result"];
  EXPECT_EQ(result["DeletedEvents"], 42);
  EXPECT_EQ(result["DeletedBefore"], "2027-01-01 00:00:00 +0800 CST");
  EXPECT_EQ(result["KeptNewest"], 1000);
}

}  // namespace
}  // namespace kalvoctl::del
