#include "win/file.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kalvo::win
