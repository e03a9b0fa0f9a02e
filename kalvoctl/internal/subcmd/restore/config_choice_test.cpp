/*
 * Drives ChooseAndRestore from end to end with scripted answers and checks the outcome code, the
 * printed text and the file left in a temporary system root. The fixture supplies two candidates
 * that share one UUID, and each test adjusts that list before it calls choose(), which keeps the
 * printed text in out_ for the assertions that follow. The prompted path, the automatic path, an
 * empty list, a failed write and a mix of configurations are covered in turn.
 */
#include "internal/subcmd/restore/config_choice.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/kvutils/prompt.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvoctl::restore {
namespace {

// The UUID is the same for every candidate made here, so they count as copies of one configuration
// and `auto` may choose among them; a test that needs a second configuration must overwrite Uuid.
KalvoConfigInfo candidate(const std::string& disk, std::int64_t timestamp, std::uint64_t epoch) {
  KalvoConfigInfo c;
  c.Devpath = disk;
  c.Timestamp = timestamp;
  c.Uuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  c.Config.set_config_epoch(epoch);
  return c;
}

class RestoreChoiceTest : public kalvo::testing::SysrootTest {
 protected:
  // The expected texts hold local times, so the zone is pinned. POSIX TZ offsets count westward,
  // so CST-8 lies eight hours ahead of UTC: 1700000000 prints as 2023-11-15 06:13:20 +0800.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // WriteKalvoConf creates its temporary file but no directories, so the target directory has to
    // exist first.
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    // The newer copy sits at index 1, so a correct automatic choice differs from the fallback to
    // index 0.
    candidates_ = {candidate("\\\\.\\PhysicalDrive0", 1700000000, 5), candidate("\\\\.\\PhysicalDrive1", 1700000100, 6)};
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // The input ends right after `answers`, so a prompt with no line left for it ends with code 2
  // instead of waiting. Each call replaces out_.
  Outcome choose(const std::string& answers, bool auto_select = false, const std::string& uuid = {}) {
    std::istringstream in(answers);
    std::ostringstream out;
    Outcome o = ChooseAndRestore(candidates_, auto_select, in, out, uuid);
    out_ = out.str();
    return o;
  }

  std::string conf() const { return kalvo::testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")); }
  bool conf_exists() const { return std::filesystem::exists(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")); }

  std::vector<KalvoConfigInfo> candidates_;
  std::string out_;
};

TEST_F(RestoreChoiceTest, ListsTheCandidatesAndWritesTheChosenOne) {
  // A field this tool does not know is carried over into the file.
  ASSERT_TRUE(candidates_[1].Config.ParseFromString(candidates_[1].Config.SerializeAsString() +
                                                    std::string("\xa2\x06\x02zz", 5)));
  Outcome o = choose("1\ny\n");
  EXPECT_EQ(o.code, 0u) << o.message;
  // The answers are not echoed, so the second prompt follows the first on the same line.
  EXPECT_EQ(out_,
            "Found the following configs:\n"
            "0: Device \\\\.\\PhysicalDrive0, UUID 00010203-0405-0607-0809-0a0b0c0d0e0f, Epoch 5, Time 2023-11-15 06:13:20 +0800 CST\n"
            "1: Device \\\\.\\PhysicalDrive1, UUID 00010203-0405-0607-0809-0a0b0c0d0e0f, Epoch 6, Time 2023-11-15 06:15:00 +0800 CST\n"
            "Please select one config to restore (0-1): "
            "Restore to C:\\Program Files\\Morvane\\conf\\kalvo.conf (y/N)?: ");
  EXPECT_EQ(conf(), candidates_[1].Config.SerializeAsString());
  EXPECT_NE(conf().find("zz"), std::string::npos);
  struct stat st {};
  ::stat(sysroot_.c("Program Files/Morvane/conf/kalvo.conf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("Program Files/Morvane/conf/kalvo.conf.tmp")));
}

TEST_F(RestoreChoiceTest, AnswersThatWriteNothing) {
  struct Case {
    std::string answers;
    std::uint32_t code;
    std::string message;
  };
  // An answer is one line of bounded length, at either prompt.
  const std::string endless(kvutils::kMaxAnswerBytes + 1, '0');
  // The number must fill the whole word: for 0x1 the parse stops after the 0 and the rest makes it
  // invalid, while -1 parses but falls below the range. With two candidates the highest index is
  // 1, so 2 is refused.
  const Case cases[] = {
      {endless, 2, kvutils::kAnswerTooLong},
      {"0\n" + std::string(kvutils::kMaxAnswerBytes + 1, 'y'), 2, kvutils::kAnswerTooLong},
      {"2\n", 9, "Invalid selection: 2"},
      {"x\n", 9, "Invalid selection: x"},
      {"-1\n", 9, "Invalid selection: -1"},
      {"0x1\n", 9, "Invalid selection: 0x1"},
      {"\n", 1, "operation canceled"},  // Enter chooses nothing
      {"\r\n", 1, "operation canceled"},
      {"", 2, "no answer: standard input ended"},
      {"0\n", 2, "no answer: standard input ended"},
      {"0\n\n", 1, "operation canceled"},
      {"0\nN\n", 1, "operation canceled"},
      {"0\nyes\n", 9, "Unknown answer: yes"},
      {"0\ny", 0, ""},  // a last line without its line end is a line
  };
  for (const Case& c : cases) {
    Outcome o = choose(c.answers);
    const std::string shown = c.answers.substr(0, 16);
    EXPECT_EQ(o.code, c.code) << shown;
    EXPECT_EQ(o.message, c.message) << shown;
    EXPECT_EQ(conf_exists(), c.code == 0) << shown;
    // Removed after each case, so that conf_exists() speaks for the next case alone.
    std::filesystem::remove(sysroot_.c("Program Files/Morvane/conf/kalvo.conf"));
  }
  EXPECT_EQ(choose(" 0  extra\n Y trailing\n").code, 0u);  // the first word of each line counts
}

TEST_F(RestoreChoiceTest, AutoTakesTheNewestAndTheFirstOfEquals) {
  // Same timestamp as index 1 but a higher epoch: only a strictly larger timestamp displaces the
  // earlier copy, and the epoch has no say.
  candidates_.push_back(candidate("\\\\.\\PhysicalDrive2", 1700000100, 7));
  EXPECT_EQ(NewestCandidate(candidates_), 1u);
  // No answers are supplied; a prompt on this path would end with code 2.
  Outcome o = choose("", true);
  EXPECT_EQ(o.code, 0u);
  EXPECT_NE(out_.find("Automatically selected 1: Device \\\\.\\PhysicalDrive1"), std::string::npos);
  EXPECT_TRUE(out_.ends_with("Restore to C:\\Program Files\\Morvane\\conf\\kalvo.conf\n"));
  EXPECT_EQ(conf(), candidates_[1].Config.SerializeAsString());
  for (auto& c : candidates_) c.Timestamp = 0;
  // With timestamps 0, 0 and -5 none is above 0, so the first candidate is taken.
  candidates_[2].Timestamp = -5;
  EXPECT_EQ(NewestCandidate(candidates_), 0u);
  EXPECT_EQ(TimeToString(0), "");
}

TEST_F(RestoreChoiceTest, NothingFoundIsSuccessWithoutAResultLine) {
  candidates_.clear();
  // The empty list returns before the prompt, so the missing answer does not matter.
  Outcome o = choose("");
  EXPECT_EQ(o.code, 0u);
  EXPECT_FALSE(o.result_line);
  EXPECT_EQ(out_, "No kalvo.conf found\n");
}

TEST_F(RestoreChoiceTest, AnInterruptedWriteLeavesTheOldFileWhole) {
  kalvo::machine::init_machine(kalvo::machine::default_machine(0), false);
  sysroot_.write(sysroot_.c("Program Files/Morvane/conf/kalvo.conf"), "old configuration");
  // The failure strikes while the temporary file is being written; the move over the old file is
  // then skipped and the temporary file deleted.
  kalvo::machine::add_fault({"WriteFile", "", "fail", kalvo::win::ERROR_DISK_FULL, 1, 0});
  Outcome o = choose("0\ny\n");
  EXPECT_EQ(o.code, 9u);
  EXPECT_TRUE(o.message.starts_with("Failed to export kalvo config, err = ")) << o.message;
  EXPECT_EQ(conf(), "old configuration");
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("Program Files/Morvane/conf/kalvo.conf.tmp")));
}

// Copies of two configurations: the lost one on two drives, with its group,
// and a newer one that a drive of it took since. `auto` does not pick the
// newest copy of either: it names both, and restores one once --uuid says
// which, the newest copy of that one.
TEST_F(RestoreChoiceTest, AutoNamesSeveralConfigurationsAndTakesOneOnlyWhenTold) {
  const std::string kLost = "00010203-0405-0607-0809-0a0b0c0d0e0f", kNew = "ffeeddcc-bbaa-9988-7766-554433221100";
  for (auto& c : candidates_) {
    ::kvapi::DriveGroupConfig& dg = (*c.Config.mutable_dg_map())[0];
    dg.set_mode(::kvapi::DGM_RAID1);
    (*dg.mutable_virtual_drives_map())[0].set_vd_id(0);
  }
  // Latest timestamp but lowest epoch: a choice by time alone would take this copy over the lost
  // configuration.
  KalvoConfigInfo newer = candidate("\\\\.\\PhysicalDrive2", 1700000500, 2);
  newer.Uuid = kNew;
  candidates_.push_back(newer);

  Outcome o = choose("", true);
  EXPECT_EQ(o.code, 9u);
  EXPECT_EQ(o.message, kSeveralConfigurations);
  EXPECT_FALSE(conf_exists());
  EXPECT_EQ(out_.find("Automatically selected"), std::string::npos) << out_;
  // Configurations appear in the order of their first copy, each with the epoch and time of its
  // newest one: 6 and 06:15:00 for the lost one, from index 1.
  EXPECT_NE(out_.find("The drives carry copies of 2 configurations:\n"
                      "UUID " + kLost + ": Epoch 6, Time 2023-11-15 06:15:00 +0800 CST, Drive groups: DG0 RAID1 with 1 virtual drive; "
                      "copies on \\\\.\\PhysicalDrive0 \\\\.\\PhysicalDrive1\n"
                      "UUID " + kNew + ": Epoch 2, Time 2023-11-15 06:21:40 +0800 CST, Drive groups: none; "
                      "copies on \\\\.\\PhysicalDrive2\n"),
            std::string::npos)
      << out_;

  // The printed index counts within the list filtered by UUID; it is still 1 here because the copy
  // dropped came last.
  o = choose("", true, kLost);
  EXPECT_EQ(o.code, 0u) << o.message;
  EXPECT_NE(out_.find("Automatically selected 1: Device \\\\.\\PhysicalDrive1"), std::string::npos) << out_;
  EXPECT_EQ(conf(), candidates_[1].Config.SerializeAsString());

  // Candidates exist but none matches, which is an error, unlike a scan that found nothing.
  o = choose("", true, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(o.code, 5u);
  EXPECT_NE(o.message.find("No copy of the configuration"), std::string::npos) << o.message;
}

}  // namespace
}  // namespace kalvoctl::restore
