#include "win/file.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo::win {
namespace {

using kalvo::testing::SysrootTest;

class FolderListingTest : public SysrootTest {
 protected:
  std::vector<FindData> list(const std::string& pattern, DWORD* error = nullptr) {
    std::vector<FindData> out;
    FindData d;
    HANDLE h = find_first_file_a(pattern, &d);
    if (error) *error = h == INVALID_HANDLE_VALUE ? get_last_error() : 0;
    if (h == INVALID_HANDLE_VALUE) return out;
    do out.push_back(d);
    while (find_next_file_a(h, &d));
    EXPECT_EQ(get_last_error(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(find_close(h));
    return out;
  }
};

TEST_F(FolderListingTest, DotsFirstThenNamesInCaseInsensitiveOrder) {
  sysroot_.write(sysroot_.c("conf/b.yaml"), "");
  sysroot_.write(sysroot_.c("conf/A.yaml"), "");
  sysroot_.write(sysroot_.c("conf/Vendor/x"), "");
  std::vector<FindData> all = list("C:\\conf\\*");
  std::vector<std::string> names;
  for (const auto& d : all) names.push_back(d.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.yaml", "b.yaml", "Vendor"}));
  EXPECT_EQ(all[0].attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(all[2].attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(all[4].attributes, FILE_ATTRIBUTE_DIRECTORY);
  // A trailing separator before the pattern (folder names that end in "\") lists the same.
  EXPECT_EQ(list("C:\\conf\\\\*").size(), 5u);
  EXPECT_EQ(list("C:\\conf\\*.YAML").size(), 2u);
}

TEST_F(FolderListingTest, MissingFolderAndStatErrors) {
  DWORD error = 0;
  EXPECT_TRUE(list("C:\\nowhere\\*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  sysroot_.write(sysroot_.c("conf/f"), "1234");
  CrtStat st;
  ASSERT_EQ(crt_stat("C:\\conf\\f", &st), 0);
  EXPECT_EQ(st.mode & CRT_S_IFREG, CRT_S_IFREG);
  EXPECT_EQ(st.size, 4);
  ASSERT_EQ(crt_stat("C:\\conf", &st), 0);
  EXPECT_EQ(st.mode & CRT_S_IFDIR, CRT_S_IFDIR);
  errno = 0;
  EXPECT_EQ(crt_stat("C:\\conf\\missing", &st), -1);
  EXPECT_EQ(errno, ENOENT);
}


// The two steps of a whole-file replacement that a crash test holds: the flush
// of the written temporary file and the rename over the target. A fault entry
// names them by the file's Windows path.
class ReplacementFaultTest : public SysrootTest {
 protected:
  void SetUp() override { machine::init_machine(machine::default_machine(0), false); }

  HANDLE written(const std::string& path) {
    HANDLE h = create_file_a(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(write_file(h, "new", 3, &n));
    return h;
  }
};

TEST_F(ReplacementFaultTest, FailEntriesFailTheMatchingCallOnly) {
  machine::add_fault({"FlushFileBuffers", "a.tmp", "fail", ERROR_DISK_FULL, 1, 0});
  machine::add_fault({"MoveFileExA", "a.tmp", "fail", ERROR_ACCESS_DENIED, 1, 0});
  HANDLE other = written("C:\\b.tmp");
  EXPECT_TRUE(flush_file_buffers(other)) << "another file's flush goes through";
  EXPECT_TRUE(close_handle(other));
  HANDLE h = written("C:\\a.tmp");
  EXPECT_FALSE(flush_file_buffers(h));
  EXPECT_EQ(get_last_error(), ERROR_DISK_FULL);
  EXPECT_TRUE(close_handle(h));
  EXPECT_FALSE(move_file_ex_a("C:\\a.tmp", "C:\\a", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(std::filesystem::exists(sysroot_.c("a.tmp"))) << "a failed rename moves nothing";
  EXPECT_TRUE(machine::list_faults().empty()) << "each entry was taken once";
  EXPECT_TRUE(move_file_ex_a("C:\\a.tmp", "C:\\a", MOVEFILE_REPLACE_EXISTING));
}

TEST_F(ReplacementFaultTest, AHangEntryHoldsTheRenameUntilItIsRemoved) {
  machine::add_fault({"MoveFileExA", "a.tmp", "hang", 0, 2, 0});
  EXPECT_TRUE(close_handle(written("C:\\a.tmp")));
  auto move = std::async(std::launch::async, [] { return move_file_ex_a("C:\\a.tmp", "C:\\a", MOVEFILE_REPLACE_EXISTING); });
  // Held once it took a count of the entry; the target is not there yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (machine::list_faults().at(0).count != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rename never arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("a")));
  machine::clear_faults();
  EXPECT_TRUE(move.get());
  EXPECT_TRUE(std::filesystem::exists(sysroot_.c("a")));
}

}  // namespace
}  // namespace kalvo::win
