/*
 * Checks level filtering, line layout and file rotation by writing real log files and reading them
 * back. Some tests go through ToolLog, which puts the marks and process name on a line; others
 * drive RotatingFile directly so that limit and clock can be chosen. The files are read while the
 * log is still open, which works because each write is flushed at once.
 */
#include "internal/kvlog/kvlog.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/kvlog/rotating_file.h"
#include "sysroot.h"

namespace kalvoctl::kvlog {
namespace {

namespace fs = std::filesystem;
using kalvo::testing::SysrootTest;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ToolLogTest : public SysrootTest {
 protected:
  fs::path file() const { return sysroot_.c("Program Files/Morvane/logs/kalvoctl.log"); }
  std::ostringstream console_;
};

// The process id is passed in, so the name in the line is known beforehand. regex_match has to
// cover the whole text, so this also proves that exactly one line was written.
TEST_F(ToolLogTest, FileLinesCarryTimeMarkAndProcessName) {
  EXPECT_EQ(DefaultLogFile(), file());
  ToolLog log({&console_, DefaultLogFile(), {}, 4242});
  log.FileInfof("%s", "kalvoctl list pd");
  const std::string text = Read(file());
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] kalvoctl\[4242\] kalvoctl list pd\n)")))
      << text;
  EXPECT_EQ(console_.str(), "") << "the file logger only";
}

TEST_F(ToolLogTest, EachSinkFollowsItsOwnLevel) {
  ToolLog log({&console_, file(), {}, 7});
  log.Console(kDebug, "hidden");
  log.Console(kWarn, "careful");
  log.File(kDebug, "hidden too");
  // Only lines logged after the change are affected: "hidden too" was already dropped at the
  // default info level, while the next debug line reaches the file but not the console.
  log.FileLogLvl.Set(kDebug);
  log.Combined(kDebug, "both?");
  log.ConsoleLogLvl.Set(kError);
  log.Combined(kWarn, "file only");
  EXPECT_EQ(console_.str(), "\x1b[33m[WARN]\x1b[0m careful\n");
  const std::string text = Read(file());
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG] kalvoctl[7] both?\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[WARN] kalvoctl[7] file only\n"), std::string::npos) << text;
}

TEST(LevelMarks, MarksAndColours) {
  EXPECT_EQ(LevelMark(kDPanic), "[DPANIC]");
  EXPECT_EQ(ColouredLevelMark(kDebug), "\x1b[35m[DEBUG]\x1b[0m");
  EXPECT_EQ(ColouredLevelMark(kInfo), "\x1b[32m[INFO]\x1b[0m");
  EXPECT_EQ(ColouredLevelMark(kFatal), "\x1b[31m[FATAL]\x1b[0m");
}

// timegm reads the fields as UTC, the zone BackupName prints, so the expected file name does not
// depend on the machine's time zone.
std::chrono::system_clock::time_point At(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST_F(ToolLogTest, AFullFileBecomesATimedBackupAndTheEighthOldestGoes) {
  fs::create_directories(file().parent_path());
  { std::ofstream(file()) << "old"; }
  // Leaves ten bytes free below the default limit of 104,857,600 without writing that much data.
  fs::resize_file(file(), 104857590);
  ::chmod(file().c_str(), 0600);
  const auto folder = file().parent_path();
  // Seven backups are exactly the number kept by default, so the one made by the rotation is the
  // eighth and pushes out the first of April.
  for (int i = 1; i <= 7; ++i)
    std::ofstream(folder / ("kalvoctl-2024-04-0" + std::to_string(i) + "T00-00-00.000.log")) << i;
  // Has the prefix and extension of a backup, but 18 characters instead of 36, so the cleanup must
  // pass over it.
  std::ofstream(folder / "kalvoctl-notes.log") << "not a backup";

  RotationPolicy policy;
  policy.clock = [] { return At(2024, 5, 1, 10, 20, 30, 123); };
  RotatingFile log(file(), policy);
  log.Write("0123456789\n");  // 11 bytes: 104,857,601 would pass the limit

  const fs::path backup = folder / "kalvoctl-2024-05-01T10-20-30.123.log";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(fs::file_size(backup), 104857590u);
  EXPECT_EQ(Read(file()), "0123456789\n");
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, static_cast<fs::perms>(0600))
      << "the new file keeps the old one's permissions";
  EXPECT_FALSE(fs::exists(folder / "kalvoctl-2024-04-01T00-00-00.000.log")) << "the eighth-oldest";
  for (int i = 2; i <= 7; ++i)
    EXPECT_TRUE(fs::exists(folder / ("kalvoctl-2024-04-0" + std::to_string(i) + "T00-00-00.000.log")));
  EXPECT_TRUE(fs::exists(folder / "kalvoctl-notes.log"));
}

// With a limit of 10, four bytes plus four still fit. The last line has 22 bytes and is dropped
// before a rotation is considered, so the folder still holds a single file.
TEST_F(ToolLogTest, AFittingWriteAppendsAndAnOversizedLineIsLost) {
  fs::create_directories(file().parent_path());
  { std::ofstream(file()) << "abc\n"; }
  RotationPolicy policy;
  policy.max_bytes = 10;
  RotatingFile log(file(), policy);
  log.Write("def\n");
  log.Write("this line is too long\n");
  EXPECT_EQ(Read(file()), "abc\ndef\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

// Both modes are set explicitly after creation, so the result does not depend on the umask of the
// test run.
TEST_F(ToolLogTest, AMissingFolderIsMadeAndNewFilesAre0644) {
  RotatingFile log(file(), {});
  log.Write("x\n");
  EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, static_cast<fs::perms>(0744));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
}

// The folder's path exists as a plain file, so creating it is skipped and opening the log inside
// it fails. Neither that nor Free may report anything on the console.
TEST_F(ToolLogTest, AnUnwritableFolderLosesLinesSilently) {
  sysroot_.write(sysroot_.c("Program Files/Morvane/logs"), "a file where the folder should be");
  ToolLog log({&console_, file(), {}, 1});
  log.FileInfof("%s", "kalvoctl version");
  log.Free();
  EXPECT_FALSE(fs::is_directory(file().parent_path()));
  EXPECT_EQ(console_.str(), "");
}

}  // namespace
}  // namespace kalvoctl::kvlog
