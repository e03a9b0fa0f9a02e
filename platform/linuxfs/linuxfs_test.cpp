/*
 * Checks the view's path handling and file calls, then the programs that answer from that view.
 * Each test works in the sysroot its fixture provides; LinuxView fills in files and links, and the
 * calls under test read them back through the view. The program tests also need an initialised
 * machine and the skeleton, which their SetUp() creates before any program is looked up.
 */
#include "linuxfs/linuxfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "linux_view.h"
#include "linuxfs/linux_programs.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/process.h"

namespace kalvo::linuxfs {
namespace {

using kalvo::testing::LinuxView;
using kalvo::testing::SysrootTest;

class LinuxViewTest : public SysrootTest {};

TEST_F(LinuxViewTest, PathsStayInsideTheView) {
  EXPECT_EQ(normalize("etc//kalvo/./x/../kalvo_md.conf"), "/etc/kalvo/kalvo_md.conf");
  EXPECT_EQ(normalize("/../../etc/fstab"), "/etc/fstab");
  // The leading ".." elements find nothing to take off, so the path stays below the view's folder.
  EXPECT_EQ(host_path("/../../etc/fstab"), sysroot_.path() / "linux/etc/fstab");
  EXPECT_EQ(host_path("/"), sysroot_.path() / "linux");
}

TEST_F(LinuxViewTest, SkeletonHasTheFoldersAndAnEmptyFstab) {
  create_skeleton();
  for (const char* folder : {"/etc/systemd/system", "/var/lock", "/sys/block", "/dev/disk"})
    EXPECT_EQ(kind_of(folder), Kind::directory) << folder;
  // Starts non-empty, so the check also proves that read_file() clears what the string held
  // before.
  std::string fstab = "x";
  EXPECT_FALSE(read_file("/etc/fstab", fstab));
  EXPECT_EQ(fstab, "");
  // The second create_skeleton() must find this content and leave it alone.
  write_file("/etc/fstab", "kept\n", 0644);
  create_skeleton();
  read_file("/etc/fstab", fstab);
  EXPECT_EQ(fstab, "kept\n");
}

TEST_F(LinuxViewTest, LinksResolveInsideTheViewWhateverTheirForm) {
  LinuxView view;
  // The links lie three folders deep, so the six ".." of "climb" go past the root and must stop
  // there. "chain" takes two steps, through "abs". The two loop links name each other and exhaust
  // the link limit.
  view.file("/dev/kvd0n1", "")
      .link("/dev/disk/by-uuid/rel", "../../kvd0n1")
      .link("/dev/disk/by-uuid/abs", "/dev/kvd0n1")
      .link("/dev/disk/by-uuid/climb", "../../../../../../dev/kvd0n1")
      .link("/dev/disk/by-uuid/host", "/etc/passwd")
      .link("/dev/disk/by-uuid/chain", "abs")
      .link("/dev/loop1", "loop2")
      .link("/dev/loop2", "loop1");
  for (const char* name : {"rel", "abs", "climb", "chain"}) {
    std::string real;
    ASSERT_FALSE(resolve(std::string("/dev/disk/by-uuid/") + name, real)) << name;
    EXPECT_EQ(real, "/dev/kvd0n1") << name;
  }
  // An absolute target names the view's file, never the host's.
  std::string content;
  // The view has no /etc/passwd, so a missing file is the right answer even where the host has
  // one.
  EXPECT_EQ(read_file("/dev/disk/by-uuid/host", content), std::errc::no_such_file_or_directory);
  std::string real;
  EXPECT_EQ(resolve("/dev/loop1", real), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(resolve("/dev/disk/by-uuid/abs", real, false));
  EXPECT_EQ(real, "/dev/disk/by-uuid/abs");
  EXPECT_EQ(kind_of("/dev/disk/by-uuid/abs", false), Kind::symlink);
  std::string target;
  EXPECT_FALSE(read_link("/dev/disk/by-uuid/rel", target));
  EXPECT_EQ(target, "../../kvd0n1");
}

// "-" sorts before "m" in byte order, which fixes the expected sequence. data.mount.d matches the
// wildcard but drops out because it holds no override.conf, and x.service.d fails the wildcard
// itself.
TEST_F(LinuxViewTest, GlobMatchesOneElementPerWildcardInByteOrder) {
  LinuxView view;
  view.file("/etc/systemd/system/mnt-b.mount.d/override.conf", "")
      .file("/etc/systemd/system/-.mount.d/override.conf", "")
      .file("/etc/systemd/system/data.mount.d/other.conf", "")
      .file("/etc/systemd/system/x.service.d/override.conf", "");
  EXPECT_EQ(glob("/etc/systemd/system/*.mount.d/override.conf"),
            (std::vector<std::string>{"/etc/systemd/system/-.mount.d/override.conf",
                                      "/etc/systemd/system/mnt-b.mount.d/override.conf"}));
  EXPECT_TRUE(glob("/nothing/*/here").empty());
}

TEST_F(LinuxViewTest, ReplaceFileLeavesOnlyTheNewContentAndNoTemporary) {
  make_dirs("/etc/kalvo", 0755);
  ASSERT_FALSE(replace_file("/etc/kalvo/kalvo_md.conf", "old", 0644));
  ASSERT_FALSE(replace_file("/etc/kalvo/kalvo_md.conf", "new", 0644));
  std::string content;
  read_file("/etc/kalvo/kalvo_md.conf", content);
  EXPECT_EQ(content, "new");
  std::vector<std::string> names;
  list_dir("/etc/kalvo", names);
  // A single name shows that the temporary file was renamed over the target and not left beside
  // it.
  EXPECT_EQ(names, std::vector<std::string>{"kalvo_md.conf"});
  // resolve() accepts the missing folders as text; the error comes from creating the temporary
  // file there.
  EXPECT_EQ(replace_file("/no/such/folder/file", "x", 0644), std::errc::no_such_file_or_directory);
}

// The programs the machine answers from the view.
class LinuxProgramsTest : public SysrootTest {
 protected:
  // Without the skeleton there would be no view, and the lookup in run() would find no program.
  void SetUp() override {
    machine::init_machine(machine::default_machine(0), false);
    create_skeleton();
  }

  // Calls the found program directly, so argv[0] must name one the machine has at that moment.
  int run(const std::vector<std::string>& argv, std::string& out) {
    return win::find_simulated_program(argv[0])(argv, out);
  }
};

// Only the members are set; level, metadata version, UUID and name in the expected text come from
// the defaults of MdArray. The second call asks for an array the view lacks, and its command line
// is recorded all the same.
TEST_F(LinuxProgramsTest, MdadmDescribesAnArrayFromTheView) {
  LinuxView view;
  kalvo::testing::MdArray array;
  array.members = {{0, "nvme0n1p1"}, {1, "nvme1n1p1"}};
  view.md_array(array);
  std::string out;
  ASSERT_EQ(run({"mdadm", "--misc", "--query", "--detail", "-Y", "/dev/md127"}, out), 0);
  EXPECT_EQ(out,
            "MD_LEVEL=raid1\nMD_DEVICES=2\nMD_METADATA=1.2\nMD_UUID=3aaa0122:29827cfa:5331ad66:ca767371\n"
            "MD_NAME=host:0\n");
  out.clear();
  EXPECT_EQ(run({"mdadm", "--misc", "--query", "--detail", "-Y", "/dev/md5"}, out), 1);
  EXPECT_EQ(machine::recorded_commands().back(), "mdadm --misc --query --detail -Y /dev/md5");
}

// The lookup follows the folder as it is at the time of the call: creating the skeleton again
// brings the programs back without a new init_machine().
TEST_F(LinuxProgramsTest, WithoutALinuxViewThePlatformHasNoLinuxPrograms) {
  std::filesystem::remove_all(view_root());
  EXPECT_FALSE(win::find_simulated_program("dmsetup"));
  EXPECT_FALSE(win::find_simulated_program("mdadm"));
  create_skeleton();
  EXPECT_TRUE(win::find_simulated_program("systemctl"));
}

TEST_F(LinuxProgramsTest, DmsetupPrintsTheMachinesTables) {
  machine::Machine m = machine::load_machine();
  // The key is the device name without "/dev/", and the program adds the line end to the stored
  // table.
  m.dm_tables["dm-3"] = "0 2097152 stripecache 4096 259:2 1";
  machine::save_machine(m);
  std::string out;
  EXPECT_EQ(run({"dmsetup", "table", "/dev/dm-3"}, out), 0);
  EXPECT_EQ(out, "0 2097152 stripecache 4096 259:2 1\n");
  EXPECT_EQ(run({"dmsetup", "table", "/dev/dm-4"}, out), 1);
}

TEST_F(LinuxProgramsTest, SystemctlReloadsAndAFaultSetsTheExitStatus) {
  std::string out;
  EXPECT_EQ(run({"systemctl", "daemon-reload"}, out), 0);
  // The fault is used up by one run: the next call exits with 5 and the one after with 0. All
  // three are recorded, the failed one included.
  machine::add_fault({"systemctl", "", "fail", 5, 1, 0});
  EXPECT_EQ(run({"systemctl", "daemon-reload"}, out), 5);
  EXPECT_EQ(run({"systemctl", "daemon-reload"}, out), 0);
  EXPECT_EQ(machine::recorded_commands(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl daemon-reload", "systemctl daemon-reload"}));
}

}  // namespace
}  // namespace kalvo::linuxfs
