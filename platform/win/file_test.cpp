#include "win/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/file_security.h"
#include "win/secret.h"

namespace kalvo::win {
namespace {

using kalvo::testing::SysrootTest;

class FolderListingTest : public SysrootTest {
 protected:
  // An empty result alone does not say why the search failed, so `error` receives the code of the
  // failed first call, or 0 once a search has opened.
  std::vector<FindData> list(const std::string& pattern, DWORD* error = nullptr) {
    std::vector<FindData> out;
    FindData d;
    HANDLE h = find_first_file_a(pattern, &d);
    if (error) *error = h == INVALID_HANDLE_VALUE ? get_last_error() : 0;
    if (h == INVALID_HANDLE_VALUE) return out;
    // The first call has already filled `d`, so it is stored before the next entry is asked for; a
    // plain while loop would lose ".".
    do out.push_back(d);
    while (find_next_file_a(h, &d));
    // The loop stops on any false return; this tells the normal end from a real failure, and is
    // read before find_close can change the last error.
    EXPECT_EQ(get_last_error(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(find_close(h));
    return out;
  }
};

TEST_F(FolderListingTest, DotsFirstThenNamesInCaseInsensitiveOrder) {
  sysroot_.write(sysroot_.c("conf/b.yaml"), "");
  sysroot_.write(sysroot_.c("conf/A.yaml"), "");
  // Writing a file one level down makes Vendor a folder. Its name also tests the order: by byte
  // value 'V' (0x56) would come before 'b' (0x62), while ignoring case puts it last.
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
  // The upper-case pattern finds A.yaml and b.yaml; the dot entries and Vendor do not match it,
  // which leaves 2 of the 5.
  EXPECT_EQ(list("C:\\conf\\*.YAML").size(), 2u);
}

TEST_F(FolderListingTest, MissingFolderAndStatErrors) {
  DWORD error = 0;
  EXPECT_TRUE(list("C:\\nowhere\\*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  sysroot_.write(sysroot_.c("conf/f"), "1234");
  CrtStat st;
  ASSERT_EQ(crt_stat("C:\\conf\\f", &st), 0);
  // The mode carries permission bits too, so the type bit is masked out before comparing.
  EXPECT_EQ(st.mode & CRT_S_IFREG, CRT_S_IFREG);
  EXPECT_EQ(st.size, 4);
  ASSERT_EQ(crt_stat("C:\\conf", &st), 0);
  EXPECT_EQ(st.mode & CRT_S_IFDIR, CRT_S_IFDIR);
  // Cleared so that the ENOENT below can only come from this call.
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

  // Leaves the handle open for the caller to flush and close. The checks are EXPECT because
  // gtest's ASSERT macros need a function that returns void.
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
  // Flushed while the a.tmp entry is still pending, so an entry that ignored the path would fail
  // here.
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
  // The same call now succeeds, since its entry is used up and the source file survived the failed
  // attempt.
  EXPECT_TRUE(move_file_ex_a("C:\\a.tmp", "C:\\a", MOVEFILE_REPLACE_EXISTING));
}

TEST_F(ReplacementFaultTest, AHangEntryHoldsTheRenameUntilItIsRemoved) {
  // The count of 2 matters: once the rename has taken one, the entry is still listed with count 1,
  // which the loop below can see. An entry of count 1 would be gone from the list, as the test
  // above shows.
  machine::add_fault({"MoveFileExA", "a.tmp", "hang", 0, 2, 0});
  EXPECT_TRUE(close_handle(written("C:\\a.tmp")));
  // launch::async forces a separate thread. A deferred call would not start until move.get(), and
  // the wait below would run into its deadline.
  auto move = std::async(std::launch::async, [] { return move_file_ex_a("C:\\a.tmp", "C:\\a", MOVEFILE_REPLACE_EXISTING); });
  // Held once it took a count of the entry; the target is not there yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (machine::list_faults().at(0).count != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rename never arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("a")));
  // Removing the entry releases the held rename, so it has to come before move.get(), which would
  // otherwise block.
  machine::clear_faults();
  EXPECT_TRUE(move.get());
  EXPECT_TRUE(std::filesystem::exists(sysroot_.c("a")));
}

TEST_F(SysrootTest, AnOwnerOnlyDescriptorMakesANewFileOwnerOnly) {
  void* descriptor = nullptr;
  ASSERT_TRUE(convert_string_security_descriptor_to_security_descriptor_a(kOwnerOnlySddl, SDDL_REVISION_1,
                                                                          &descriptor, nullptr));
  SECURITY_ATTRIBUTES security;
  security.lpSecurityDescriptor = descriptor;
  // Keeps the nine permission bits and drops the file type: a regular file's 0100600 becomes 0600.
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
  // CREATE_ALWAYS empties the existing file but does not make it new, so the descriptor is not
  // applied: the content goes and 0640 stays.
  file = create_file_a("C:\\kept.json", GENERIC_WRITE, 0, &security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(close_handle(file));
  EXPECT_EQ(mode_of(sysroot_.c("kept.json")), 0640u);
  EXPECT_EQ(sysroot_.read(sysroot_.c("kept.json")), "");
  file = create_file_a("C:\\plain.json", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(close_handle(file));
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the default file is expected at 0644, with 077 at 0600.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(mode_of(sysroot_.c("plain.json")), 0644u & ~umask);
  local_free(descriptor);

  EXPECT_FALSE(convert_string_security_descriptor_to_security_descriptor_a("D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

// An existing file gets the descriptor's access whatever it had before: a
// file everyone could write is made its owner's, or only its owner's to write.
TEST_F(SysrootTest, SetFileSecurityGivesAnExistingFileTheDescriptorsAccess) {
  struct Case {
    const char* sddl;
    mode_t mode;
  };
  for (const Case& c : {Case{kOwnerOnlySddl, 0600}, Case{kOwnerWritesSddl, 0644}}) {
    SCOPED_TRACE(c.sddl);
    void* descriptor = nullptr;
    ASSERT_TRUE(
        convert_string_security_descriptor_to_security_descriptor_a(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
    sysroot_.write(sysroot_.c("open.conf"), "old");
    // Starting from 0666 means both descriptors must take bits away: down to 0600 for the first,
    // 0644 for the second.
    ASSERT_EQ(::chmod(sysroot_.c("open.conf").c_str(), 0666), 0);
    EXPECT_TRUE(set_file_security_a("C:\\open.conf", DACL_SECURITY_INFORMATION, descriptor));
    struct stat st{};
    ASSERT_EQ(::stat(sysroot_.c("open.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(sysroot_.read(sysroot_.c("open.conf")), "old") << "the content stays";

    // A new file made with the descriptor gets the same access whatever the umask.
    SECURITY_ATTRIBUTES security;
    security.lpSecurityDescriptor = descriptor;
    // A umask of 077 would cut 0644 to 0600, so the second case passes only if the descriptor's
    // mode wins. The old umask returns before the ASSERT, whose early exit would otherwise leave
    // 077 in force for later tests.
    const mode_t umask = ::umask(077);
    HANDLE file = create_file_a("C:\\new.conf", GENERIC_WRITE, 0, &security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    ::umask(umask);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(close_handle(file));
    ASSERT_EQ(::stat(sysroot_.c("new.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    // The next round needs new.conf to be new again; a leftover file would keep its 0600 and fail
    // the 0644 case.
    std::filesystem::remove(sysroot_.c("new.conf"));

    // The folder exists and only the file is missing, hence ERROR_FILE_NOT_FOUND and not the path
    // error.
    EXPECT_FALSE(set_file_security_a("C:\\absent.conf", DACL_SECURITY_INFORMATION, descriptor));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(set_file_security_a("C:\\open.conf", 1, descriptor)) << "only the DACL is set";
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    local_free(descriptor);
  }
}

}  // namespace
}  // namespace kalvo::win
