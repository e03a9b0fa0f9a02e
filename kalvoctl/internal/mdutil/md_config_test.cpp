/*
 * Checks loading, saving and locking of the md configuration against files in a test root, and the
 * status codes DeleteDG gives for each failure. Most tests start from sample(), write it with
 * SaveMDConfig or as raw bytes, run one operation and load the file again to compare. The last
 * test forks a second process that holds the lock, with two pipes fixing the order of steps
 * between parent and child.
 */
#include "internal/mdutil/md_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "linux_view.h"
#include "linuxfs/linuxfs.h"
#include "sysroot.h"

namespace kalvoctl::mdutil {
namespace {

namespace lfs = kalvo::linuxfs;

// DG 4 with members 32 and 33, DG 5 with member 34, and PD 35 of no group.
::kvapi::MDConfig sample() {
  ::kvapi::MDConfig config;
  for (std::uint32_t id : {32u, 33u, 34u, 35u}) {
    ::kvapi::MDPhysicalDrive& pd = (*config.mutable_pd_map())[id];
    pd.set_id(static_cast<int>(id));
    pd.set_guid("nqn." + std::to_string(id));
    // 32 and 33 get group 4, 34 gets 5, and 35 gets 9, which has no entry in dg_map.
    pd.set_dg_id(id < 34 ? 4 : id == 34 ? 5 : 9);
    // The explicit length keeps the leading zero byte; built from a plain C string the value would
    // be empty.
    pd.set_part_table(std::string("\x00\x01gpt", 5));
    (*pd.mutable_md_part_map())["md127"] = 3;
  }
  for (std::uint32_t id : {4u, 5u}) {
    ::kvapi::MDDriveGroup& dg = (*config.mutable_dg_map())[id];
    dg.set_id(static_cast<int>(id));
    dg.set_mode("raid1");
  }
  (*config.mutable_dg_map())[4].mutable_pds()->insert({{32, "nqn.32"}, {33, "nqn.33"}});
  (*config.mutable_dg_map())[5].mutable_pds()->insert({34, "nqn.34"});
  return config;
}

class MdConfigTest : public kalvo::testing::SysrootTest {
 protected:
  kalvo::testing::LinuxView view_;
};

TEST_F(MdConfigTest, MissingFileIsEmptyAndGarbageIsAnError) {
  ::kvapi::MDConfig config = sample();
  EXPECT_EQ(LoadMDConfig(config), "");
  // The message was filled from sample() before the call, so a size of 0 shows that loading clears
  // what it is given.
  EXPECT_EQ(config.ByteSizeLong(), 0u);
  view_.file(kMDConfigPath, "\xff\xff\xff");
  EXPECT_NE(LoadMDConfig(config), "");
  EXPECT_EQ(DeleteDG(4).code, 9u);
}

TEST_F(MdConfigTest, SaveKeepsWhatTheToolDoesNotInterpretAndUnknownFields) {
  ::kvapi::MDConfig config = sample();
  std::string bytes;
  config.SerializeToString(&bytes);
  bytes += std::string("\xa2\x06\x03xyz", 6);  // field 100, length-delimited: unknown to the tool
  view_.file(kMDConfigPath, bytes);
  ASSERT_EQ(LoadMDConfig(config), "");
  ASSERT_EQ(SaveMDConfig(config), "");
  std::string saved;
  lfs::read_file(kMDConfigPath, saved);
  // The tool has no accessor for field 100, so the test looks for its content in the raw bytes;
  // the parser keeps unknown fields and writes them out again.
  EXPECT_NE(saved.find("xyz"), std::string::npos);
  ::kvapi::MDConfig again;
  ASSERT_EQ(LoadMDConfig(again), "");
  EXPECT_EQ(again.pd_map().at(33).part_table(), std::string("\x00\x01gpt", 5));
  EXPECT_EQ(again.pd_map().at(33).md_part_map().at("md127"), 3u);
  EXPECT_EQ(lfs::kind_of("/etc/kalvo"), lfs::Kind::directory);
}

TEST_F(MdConfigTest, DeleteDGRemovesTheGroupAndItsMembersOnly) {
  ASSERT_EQ(SaveMDConfig(sample()), "");
  MDResult result = DeleteDG(4);
  ASSERT_TRUE(result.ok()) << result.message;
  ::kvapi::MDConfig config;
  ASSERT_EQ(LoadMDConfig(config), "");
  ::kvapi::MDConfig expected = sample();
  // Only DG 4, PD 32 and PD 33 may be missing; comparing whole messages also catches a change to
  // DG 5, PD 34 or PD 35.
  expected.mutable_dg_map()->erase(4);
  expected.mutable_pd_map()->erase(32);
  expected.mutable_pd_map()->erase(33);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(config, expected)) << config.DebugString();

  result = DeleteDG(4);
  EXPECT_EQ(result.code, 5u);
  EXPECT_EQ(result.message, "DG4 not found");
}

TEST_F(MdConfigTest, DeleteDGOnMissingOrUnreadableFiles) {
  // Nothing has been saved yet: the file loads as empty, so the group is missing and the load does
  // not fail.
  MDResult result = DeleteDG(4);
  EXPECT_EQ(result.code, 5u);
  EXPECT_EQ(result.message, "DG4 not found");
  lfs::make_dirs(kMDConfigPath, 0755);  // a folder where the file should be cannot be read
  result = DeleteDG(4);
  EXPECT_EQ(result.code, 9u);
  EXPECT_TRUE(result.message.starts_with("Failed to load MD config: open /etc/kalvo/kalvo_md.conf: ")) << result.message;
  // The folder has to go before a file can take its place. With a good configuration saved below,
  // the final 9 can only come from the lock.
  lfs::remove(kMDConfigPath);
  lfs::remove(kMDLockPath);
  lfs::make_dirs(kMDLockPath, 0755);  // nor can a lock be taken on a folder
  ASSERT_EQ(SaveMDConfig(sample()), "");
  EXPECT_EQ(DeleteDG(4).code, 9u);
}

// Another process holds the lock, and while it holds it adds DG 6: DeleteDG
// of 6 can only succeed when it waited for the lock before reading.
TEST_F(MdConfigTest, DeleteDGWaitsForAnotherProcessHoldingTheLock) {
  ASSERT_EQ(SaveMDConfig(sample()), "");
  ::kvapi::MDConfig with_six = sample();
  (*with_six.mutable_dg_map())[6].set_id(6);
  const std::string bytes = with_six.SerializeAsString();
  // Paths and bytes are prepared before the fork, so the child needs nothing but plain system
  // calls.
  const std::string lock_path = lfs::host_path(kMDLockPath).string();
  const std::string config_path = lfs::host_path(kMDConfigPath).string();
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the lock file itself, because flock belongs to the open file and not to the
    // path.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
    char c = 'L';
    // Tells the parent that the lock is held, then waits for its byte before touching the
    // configuration.
    if (::write(from_child[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1) ::_exit(2);
    const int fd = ::open(config_path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(3);
    ::close(fd);
    ::_exit(0);  // ending the process releases the lock
  }
  char c = 0;
  // Without this wait DeleteDG could take the lock first and find no DG 6.
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  MDResult result;
  // DeleteDG may block in Lock, so it runs beside the thread that has to let the child go on.
  std::thread deleter([&] { result = DeleteDG(6); });
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  deleter.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  // A status of 1 means the child failed at the lock, 2 at the pipes, 3 at writing the
  // configuration.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(result.ok()) << result.message;
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace kalvoctl::mdutil
