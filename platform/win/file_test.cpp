#include "win/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "sysroot.h"
#include "win/file_security.h"
#include "win/secret.h"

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

TEST_F(SysrootTest, AnOwnerOnlyDescriptorMakesANewFileOwnerOnly) {
  void* descriptor = nullptr;
  ASSERT_TRUE(convert_string_security_descriptor_to_security_descriptor_a(kOwnerOnlySddl, SDDL_REVISION_1,
                                                                          &descriptor, nullptr));
  SECURITY_ATTRIBUTES security;
  security.lpSecurityDescriptor = descriptor;
  auto mode_of = [](const std::filesystem::path& file) {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 0777;
  };
  HANDLE file = create_file_a("C:\\out.json", GENERIC_WRITE, 0, &security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(close_handle(file));
  EXPECT_EQ(mode_of(sysroot_.c("out.json")), 0600u);

  // An existing file keeps its access; without a descriptor a new file gets the default.
  sysroot_.write(sysroot_.c("kept.json"), "old");
  ::chmod(sysroot_.c("kept.json").c_str(), 0640);
  file = create_file_a("C:\\kept.json", GENERIC_WRITE, 0, &security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(close_handle(file));
  EXPECT_EQ(mode_of(sysroot_.c("kept.json")), 0640u);
  EXPECT_EQ(sysroot_.read(sysroot_.c("kept.json")), "");
  file = create_file_a("C:\\plain.json", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(close_handle(file));
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(mode_of(sysroot_.c("plain.json")), 0644u & ~umask);
  local_free(descriptor);

  EXPECT_FALSE(convert_string_security_descriptor_to_security_descriptor_a("D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kalvo::win
