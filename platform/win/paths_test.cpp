/*
 * Checks the path mapping and current folder against a temporary system root, moving the process's
 * real working directory where relative paths are concerned. Expected host paths are built from
 * the same root, so each comparison covers the drive folder as well as the parts below it. Device
 * and network paths must give no result, and special folders are tested without a root because
 * their answers are fixed.
 */
#include "win/paths.h"

#include <gtest/gtest.h>

#include "sysroot.h"

namespace kalvo::win {
namespace {

using kalvo::testing::SysrootTest;

class PathsTest : public SysrootTest {};

TEST_F(PathsTest, WindowsPathsMapUnderTheSystemRoot) {
  const auto root = sysroot_.path();
  struct Case {
    const char* in;
    std::filesystem::path out;
  };
  // The relative case lands in C: because the test process does not stand inside a drive folder of
  // the temporary root. "/etc/passwd" has no drive either and counts from the root of the current
  // one.
  const Case cases[] = {
      {"C:\\Program Files\\Morvane\\conf\\kalvo.conf", root / "C/Program Files/Morvane/conf/kalvo.conf"},
      {"C:/Program Files/Morvane/l10n/en-us.json", root / "C/Program Files/Morvane/l10n/en-us.json"},
      {"d:\\data\\x", root / "D/data/x"},
      {"\\\\?\\C:\\long\\path", root / "C/long/path"},
      {"relative\\file", root / "C/relative/file"},
      {"/etc/passwd", root / "C/etc/passwd"},
      {"C:\\..\\..\\..\\etc\\passwd", root / "C/etc/passwd"},
      {"C:\\a\\.\\b\\..\\c", root / "C/a/c"},
  };
  for (const Case& c : cases) {
    auto mapped = map_path(c.in);
    ASSERT_TRUE(mapped) << c.in;
    EXPECT_EQ(*mapped, c.out) << c.in;
  }
}

// Changes the working directory for one scope.
class ScopedWorkingDirectory {
 public:
  // The old folder is saved in the initializer, before the body changes it.
  explicit ScopedWorkingDirectory(const std::filesystem::path& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  // Runs also when a failed assertion leaves the scope early, so later tests do not start in this
  // one's folder.
  ~ScopedWorkingDirectory() { std::filesystem::current_path(old_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

TEST_F(PathsTest, RelativePathsCountFromTheFolderTheProcessStandsIn) {
  const auto root = sysroot_.path();
  // The folders must exist, as the process is about to enter them.
  std::filesystem::create_directories(root / "C/Users/admin");
  std::filesystem::create_directories(root / "D/data");
  char buffer[MAX_PATH];
  {
    ScopedWorkingDirectory cwd(root / "C/Users/admin");
    EXPECT_EQ(get_current_directory_a(MAX_PATH, buffer), 14u);
    EXPECT_STREQ(buffer, "C:\\Users\\admin");
    // 14 characters and the terminating zero; nothing is copied in this case.
    EXPECT_EQ(get_current_directory_a(5, buffer), 15u) << "the size it needs";
    // In the third case the first two ".." remove "admin" and "Users", and the other two find
    // nothing left. "D:x" ignores the current folder because that is on C:.
    const std::pair<const char*, std::filesystem::path> cases[] = {
        {"ev2.json", root / "C/Users/admin/ev2.json"},
        {".\\out\\ev.json", root / "C/Users/admin/out/ev.json"},
        {"..\\..\\..\\..\\x", root / "C/x"},
        {"\\x", root / "C/x"},
        {"C:x", root / "C/Users/admin/x"},
        {"D:x", root / "D/x"},
        {"C:\\x", root / "C/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(map_path(in), out) << in;
  }
  {
    // The current drive is now D:, so a path without a drive letter follows it there, rooted or
    // not.
    ScopedWorkingDirectory cwd(root / "D/data");
    EXPECT_EQ(map_path("x"), root / "D/data/x");
    EXPECT_EQ(map_path("\\x"), root / "D/x");
  }
  // Outside the machine (as the service is started): the root of C:.
  ScopedWorkingDirectory cwd(root);
  // The root itself is no drive folder, so the fallback applies.
  EXPECT_EQ(map_path("x"), root / "C/x");
  get_current_directory_a(MAX_PATH, buffer);
  EXPECT_STREQ(buffer, "C:\\");
}

TEST_F(PathsTest, DeviceAndNetworkPathsAreNotFiles) {
  // The second path has the long-path prefix but no drive after it; the third is refused as a
  // network share and not as a device.
  for (const char* p : {"\\\\.\\PhysicalDrive0", "\\\\?\\pci#ven_144d&dev_a80a#{guid}", "\\\\server\\share\\f", ""}) {
    EXPECT_FALSE(map_path(p)) << p;
  }
  EXPECT_TRUE(is_device_namespace("\\\\.\\PhysicalDrive0"));
  EXPECT_TRUE(is_device_namespace("\\\\?\\scsi#disk"));
  EXPECT_FALSE(is_device_namespace("\\\\?\\C:\\x"));
  EXPECT_FALSE(is_device_namespace("C:\\x"));
}

TEST(KnownFolders, ProgramFilesIsAnswered) {
  char buffer[MAX_PATH];
  ASSERT_TRUE(sh_get_special_folder_path_a(buffer, CSIDL_PROGRAM_FILES, 0));
  EXPECT_STREQ(buffer, "C:\\Program Files");
  // An unlisted number returns false before the buffer is written.
  EXPECT_FALSE(sh_get_special_folder_path_a(buffer, 0x7777, 0));
}

}  // namespace
}  // namespace kalvo::win
