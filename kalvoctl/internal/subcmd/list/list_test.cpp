/*
 * Runs whole list commands through the fixture and checks the exit code, both output streams and
 * the requests that reached the service. server_ holds the prepared replies and view_ the Linux
 * files and devices, so a test fills these before it calls Run. A prepared reply serves later runs
 * until it is replaced, and requests add up over a test, which is why later checks index or count
 * them across runs.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/mdutil/md_config.h"
#include "internal/subcmd/list/list.h"
#include "linux_view.h"
#include "testing/command_fixture.h"
#include "testing/golden.h"

namespace kalvoctl::list {
namespace {

using testing::ScopedTimeZone;
using testing::Text;

class ListTest : public testing::CommandTest {
 protected:
  // Writes one md group, DG4, with drive PD32 and virtual drive VD0. These ids are absent from the
  // service replies used beside it, so the md rows can be told apart.
  void WriteMdConfig() {
    ::kvapi::MDConfig config;
    // Indexing a protobuf map creates the entry but does not fill its id, so key and id are set to
    // the same number by hand.
    auto& pd = (*config.mutable_pd_map())[32];
    pd.set_id(32);
    // The guid is padded here, while the group's pds map and the namespace of the physical drive
    // test hold it without spaces.
    pd.set_guid(" nqn.md.32 ");
    pd.set_dg_id(4);
    pd.set_model("MD MODEL  ");
    pd.set_slot_id("7");
    pd.set_capacity(2000000000000);
    auto& dg = (*config.mutable_dg_map())[4];
    dg.set_id(4);
    dg.set_mode("raid1");
    dg.set_capacity(1000000000000);
    (*dg.mutable_pds())[32] = "nqn.md.32";
    auto& vd = (*dg.mutable_vds())[0];
    vd.set_id(0);
    vd.set_dg_id(4);
    vd.set_md_uuid("3aaa0122:29827cfa:5331ad66:ca767371");
    vd.set_capacity(999000000000);
    std::string bytes;
    config.SerializeToString(&bytes);
    view_.file(mdutil::kMDConfigPath, bytes);
  }

  kalvo::testing::LinuxView view_;
};

TEST_F(ListTest, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string first_line;
  };
  // DG 0 counts as a given group beside --free, a list such as 1,y names only its bad part, and 29
  // February is refused for 2023, which is no leap year.
  const Case cases[] = {
      {{"list", "pd", "x"}, 3, "List physical drive failed: Requires no argument"},
      {{"list", "pd", "--free", "--dg-id", "0"}, 3, "List physical drive failed: Cannot specify DG when listing free PDs"},
      {{"list", "dg", "--dg-id", "x"}, 3, "List drive group failed: Specified DG ID in incorrect format: x"},
      {{"list", "vd", "--vd-id", "1,y"}, 3, "List virtual drive failed: Specified VD ID in incorrect format: y"},
      {{"list", "nd", "extra"}, 3, "List nvme drive failed: Requires no argument"},
      {{"list", "event", "-s", "Error"}, 3, "List event failed: Unknown severity: Error"},
      {{"list", "event", "--start-time", "2023-11-01"}, 3,
       "List event failed: Parsing datetime \"2023-11-01\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
      {{"list", "event", "--end-time", "2023-02-29 00:00:00"}, 3,
       "List event failed: Parsing datetime \"2023-02-29 00:00:00\" as \"yyyy-MM-dd hh:mm:ss\" failed"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.words);
    EXPECT_EQ(o.code, c.code) << c.words[1];
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
  }
  EXPECT_TRUE(Methods().empty());
}

TEST_F(ListTest, UtcDateTimes) {
  EXPECT_EQ(ParseUtcDateTime("2023-11-01 00:00:00"), 1698796800);
  // 2024 is a leap year, so 29 February reads. Its midnight is 1709164800, and 9:05:01 with its
  // one-digit hour adds 32701 seconds.
  EXPECT_EQ(ParseUtcDateTime("2024-02-29 9:05:01"), 1709197501);
  for (const char* bad : {"2023-11-01 24:00:00", "2023-13-01 00:00:00", "23-11-01 00:00:00", "2023-11-01T00:00:00"})
    EXPECT_FALSE(ParseUtcDateTime(bad)) << bad;
}

TEST_F(ListTest, PhysicalDrivesMergeTheMdDrives) {
  // PD1 comes before PD0 in the reply, so the golden file pins the row order too. Position 1 of 4
  // puts PD1 a quarter through its rebuild.
  server_.Reply("PhysicalDriveList", Text<::kvapi::PhysicalDriveListReply>(R"(
    physical_drives { pd_id: 1 dg_id: 0 slot_id: -1 guid: "nqn.2014-08.org.nvmexpress:uuid:4a3b2c1d-0000-4000-8000-00000000a001  "
      model: "KALVO NVMe   " sector_num: 7814037168 state: PDS_REBUILD dg_state: DGS_RECOVERY rebuilding_dg_id: 0
      rebuild_cur_pos: 1 rebuild_end_pos: 4 devpath: "\\\\?\\scsi#disk1" numa_node: 1 }
    physical_drives { pd_id: 0 dg_id: -1 slot_id: 3 guid: "nqn.short" model: "M" sector_num: 1953525168
      state: PDS_UNCONFIGURED_GOOD numa_node: -1 })"));
  WriteMdConfig();
  view_.nvme_namespace("nvme3n1", "nqn.md.32");
  Outcome o = Run({"list", "pd"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "List physical drive successfully.\n");
  EXPECT_GOLDEN("list_pd.txt", o.out);
  auto requests = server_.RequestsOf<::kvapi::PhysicalDriveListRequest>("PhysicalDriveList");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dg_id(), -1);
  EXPECT_TRUE(requests[0].all());
  EXPECT_GOLDEN("list_pd_json.txt", Run({"list", "pd", "--format", "json"}).out);

  // Only the service's drives with --free; an md group alone asks nothing.
  Outcome free = Run({"ls", "pd", "-f"});
  EXPECT_EQ(free.out.find("nqn.md.32"), std::string::npos);
  // From here on a call to the service would fail, so the success for DG4 shows that the md
  // configuration alone answered.
  server_.Fail("PhysicalDriveList", 14, "not ready");
  Outcome md = Run({"list", "pd", "--dg-id", "4"});
  EXPECT_EQ(md.code, 0) << md.err;
  EXPECT_NE(md.out.find("nqn.md.32"), std::string::npos);
  Outcome missing = Run({"list", "pd", "--dg-id", "5"});
  EXPECT_EQ(missing.code, 5);
  EXPECT_EQ(missing.err, "List physical drive failed: DG5 not found\n");
  EXPECT_EQ(server_.RequestsOf<::kvapi::PhysicalDriveListRequest>("PhysicalDriveList").size(), 3u) << "none for an md group";
}

TEST_F(ListTest, AnUnreadableMdConfigFailsThePhysicalDriveListOnly) {
  server_.Reply("PhysicalDriveList", ::kvapi::PhysicalDriveListReply());
  server_.Reply("DriveGroupList", ::kvapi::DriveGroupListReply());
  // Each byte has its continuation bit set, so the first protobuf number never ends and parsing
  // fails.
  view_.file(mdutil::kMDConfigPath, "\xff\xff\xff");
  Outcome pd = Run({"list", "pd"});
  EXPECT_EQ(pd.code, 9);
  // The error comes first and the list is still printed after it, here with its line for an empty
  // list.
  EXPECT_EQ(pd.err,
            "List physical drive failed: Failed to load MD config: parse /etc/kalvo/kalvo_md.conf: not an md "
            "configuration\nNo PDs can be listed\n");
  Outcome dg = Run({"list", "dg"});
  EXPECT_EQ(dg.code, 0);
  EXPECT_EQ(dg.err, "List drive group successfully.\nNo DGs can be listed\n");
}

TEST_F(ListTest, AFailedMdLockIsNamedAndTheServicesDrivesStillShown) {
  server_.Reply("PhysicalDriveList", Text<::kvapi::PhysicalDriveListReply>(R"(
    physical_drives { pd_id: 3 dg_id: -1 guid: "nqn.service.3" state: PDS_UNCONFIGURED_GOOD })"));
  view_.remove("/var/lock");
  Outcome pd = Run({"list", "pd"});
  // Code 9 reports the failed md part although the service's rows are still printed.
  EXPECT_EQ(pd.code, 9);
  EXPECT_TRUE(pd.err.starts_with(
      "List physical drive failed: Failed to lock MD config: open /var/lock/kalvo_md.lock: No such file or directory\n"))
      << pd.err;
  EXPECT_NE(pd.out.find("nqn.service.3"), std::string::npos) << pd.out;
  Outcome json = Run({"list", "pd", "--format", "json"});
  EXPECT_EQ(json.code, 9);
  EXPECT_NE(json.out.find("\"Guid\": \"nqn.service.3\""), std::string::npos) << json.out;
}

TEST_F(ListTest, DriveGroupsWithStateCellsAndMdGroups) {
  // The groups arrive as 2, 0, 1, with an init at 50 of 100, a recovery without positions and an
  // optimal group with cc_running set, so each state cell is built from different input.
  server_.Reply("DriveGroupList", Text<::kvapi::DriveGroupListReply>(R"(
    drive_groups { dg_id: 2 mode: DGM_RAID5 vd_num: 1 block_num: 244140625 free_block_num: 0 used_block_num: 244140625
      state: DGS_INIT sync_cur_pos: 50 sync_end_pos: 100 rebuilding_dg_id: 2 }
    drive_groups { dg_id: 0 mode: DGM_RAID10 vd_num: 0 block_num: 2 free_block_num: 2 state: DGS_RECOVERY rebuilding_dg_id: 1 }
    drive_groups { dg_id: 1 mode: DGM_RAID1 state: DGS_OPTIMAL cc_running: true })"));
  WriteMdConfig();
  Outcome o = Run({"list", "dg"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_GOLDEN("list_dg.txt", o.out);
  EXPECT_GOLDEN("list_dg_json.txt", Run({"list", "dg", "--format", "json"}).out);

  // DG4 is the md group, so the list is split: only 0 goes to the service, with all unset.
  Outcome some = Run({"list", "dg", "--dg-id", "0,4"});
  EXPECT_NE(some.out.find("raid1"), std::string::npos);
  auto requests = server_.RequestsOf<::kvapi::DriveGroupListRequest>("DriveGroupList");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2].all());
  ASSERT_EQ(requests[2].dg_ids_size(), 1);
  EXPECT_EQ(requests[2].dg_ids(0), 0);
  Run({"list", "dg", "-d", "4"});
  EXPECT_EQ(server_.RequestsOf<::kvapi::DriveGroupListRequest>("DriveGroupList").size(), 3u) << "md only: no request";
}

TEST_F(ListTest, VirtualDrivesSortedByDriveGroupOnly) {
  // This reply can tell two orders apart: sorting by group alone, with ties left as they came,
  // gives VD5, VD3, VD1, while sorting by drive as well would put VD1 before VD3.
  server_.Reply("VirtualDriveList", Text<::kvapi::VirtualDriveListReply>(R"(
    virtual_drives { dg_id: 1 vd_id: 3 block_num: 2441406250 dev_path: "\\\\.\\PhysicalDrive3" state: DGS_OPTIMAL exported: true }
    virtual_drives { dg_id: 0 vd_id: 5 block_num: 1 state: DGS_DEGRADED }
    virtual_drives { dg_id: 1 vd_id: 1 block_num: 10 state: DGS_OPTIMAL })"));
  WriteMdConfig();
  kalvo::testing::MdArray array;
  // 128 of 1024 is 12.5 percent. With degraded at 1 and a spare as second member, the array is in
  // the middle of rebuilding.
  array.sync_completed = "128 / 1024";
  array.members = {{0, "nvme3n1p1", "in_sync"}, {1, "nvme4n1p1", "spare", "0"}};
  array.degraded = "1";
  view_.md_array(array);
  Outcome o = Run({"list", "vd"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_GOLDEN("list_vd.txt", o.out);
  EXPECT_GOLDEN("list_vd_json.txt", Run({"list", "vd", "--format", "json"}).out);

  // A repeated option adds to the earlier one and ranges include both ends: 1 and 2-3 give 1, 2,
  // 3, and 0-2,5 gives 0, 1, 2, 5.
  Run({"list", "vd", "--dg-id", "1", "--dg-id", "2-3", "--vd-id", "0-2,5"});
  auto requests = server_.RequestsOf<::kvapi::VirtualDriveListRequest>("VirtualDriveList");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].all());
  EXPECT_FALSE(requests[2].all());
  EXPECT_EQ(std::vector<int>(requests[2].dg_ids().begin(), requests[2].dg_ids().end()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(std::vector<int>(requests[2].vd_ids().begin(), requests[2].vd_ids().end()),
            (std::vector<int>{0, 1, 2, 5}));
}

TEST_F(ListTest, NVMeDrivesLeaveOutBoundOnesAndFilterByNode) {
  server_.Reply("NVMeDriveList", Text<::kvapi::NVMeDriveListReply>(R"(
    nvme_drives { dev_path: "\\\\?\\scsi#disk&ven_nvme#2" model: "B  " nqn: "nqn.b" nsid: 1 capacity: 4000787030016 numa_node: 1 address: "0000:02:00.0" }
    nvme_drives { dev_path: "\\\\?\\scsi#disk&ven_nvme#1" model: "A" nqn: "nqn.a" nsid: 1 capacity: 512 numa_node: -1 address: "0000:01:00.0" }
    nvme_drives { dev_path: "\\\\?\\scsi#disk&ven_nvme#0" nqn: "nqn.bound" binded: true numa_node: 1 })"));
  Outcome o = Run({"list", "nd"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_GOLDEN("list_nd.txt", o.out);
  // The reply is unchanged, so the tool itself drops nqn.a, whose node is -1.
  Outcome node = Run({"list", "nd", "-n", "1"});
  EXPECT_NE(node.out.find("nqn.b"), std::string::npos);
  EXPECT_EQ(node.out.find("nqn.a"), std::string::npos);
  server_.Reply("NVMeDriveList", ::kvapi::NVMeDriveListReply());
  EXPECT_EQ(Run({"list", "nd"}).err, "List nvme drive successfully.\nNo NVMe drives can be listed\n");
}

class ListEventTest : public ListTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp for GoogleTest, so the base one has to be called by
    // hand.
    ListTest::SetUp();
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/l10n"));
    // Type 1001 with version 1 finds this text, and the event key pd_id fills the placeholder,
    // giving PD3 was added. The temporary stream closes at the end of the statement, so the file
    // is complete before a command reads it.
    std::ofstream(sysroot_.c("Program Files/Morvane/l10n/en-us.json"))
        << R"({"PD_ADDED": {"code": 1001, "severity": "INFO", "messages": {"1": "PD${pd_id} was added"}}})";
    // The ids arrive as 2, 1, 3 and two events share a time, which leaves the sort something to
    // do.
    server_.Reply("EventList", Text<::kvapi::EventListReply>(R"(
      event_list { id: 2 epoch: 1700000000 severity: EVS_WARN event_type: 0 event_keys { key: "detail" value: "free text" } }
      event_list { id: 1 epoch: 1700000000 severity: EVS_INFO event_type: 1001 message_version: 1 event_keys { key: "pd_id" value: "3" } }
      event_list { id: 3 epoch: 1600000000 severity: 35 event_type: 77 message_version: 1 })"));
  }
};

TEST_F(ListEventTest, LinesInTheLocalTimeZone) {
  {
    ScopedTimeZone utc("UTC");
    Outcome o = Run({"list", "event", "-s", "WARNING"});
    EXPECT_EQ(o.code, 0) << o.err;
    // Oldest first and equal times by id, so event 3 leads and 1 comes before 2. The INFO line
    // appears despite -s WARNING because the tool sends the severity to the service and does not
    // filter the reply itself. Event 3 has no text, hence the space after UNKNOWN.
    EXPECT_EQ(o.out,
              "[2020-09-13 12:26:40 +0000 UTC][UNKNOWN] \n"
              "[2023-11-14 22:13:20 +0000 UTC][INFO] PD3 was added\n"
              "[2023-11-14 22:13:20 +0000 UTC][WARNING] free text\n");
  }
  {
    ScopedTimeZone shanghai("Asia/Shanghai");
    Outcome o = Run({"list", "ev"});
    EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "[2020-09-13 20:26:40 +0800 CST][UNKNOWN] ");
  }
  auto requests = server_.RequestsOf<::kvapi::EventListRequest>("EventList");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].severity(), ::kvapi::EVS_WARN);
  EXPECT_LT(requests[1].starttime(), requests[1].endtime());
  // Both ways of giving an option value are used. The times are read as UTC, so midnight on 1
  // November is 1698796800 and 29 days later it is 1701302400.
  Run({"list", "event", "--start-time", "2023-11-01 00:00:00", "--end-time=2023-11-30 00:00:00"});
  requests = server_.RequestsOf<::kvapi::EventListRequest>("EventList");
  EXPECT_EQ(requests[2].starttime(), 1698796800u);
  EXPECT_EQ(requests[2].endtime(), 1701302400u);
}

TEST_F(ListEventTest, OutputFileTakesTheJsonObject) {
  ScopedTimeZone utc("UTC");
  std::filesystem::create_directories(sysroot_.c("reports"));
  // The C: path lands below sysroot_. With the events in the file, standard output stays empty
  // while the result line still goes to standard error.
  Outcome o = Run({"list", "event", "--format", "json", "-o", "C:\\reports\\events.json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "List event successfully.\n");
  const std::string path = sysroot_.c("reports/events.json").string();
  EXPECT_GOLDEN("list_event_json.txt", kalvo::testing::TempSysroot::read(path));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ListEventTest, TheOutputFileIsAWindowsPath) {
  // A host path names a file below the system drive, never the host's own.
  const std::filesystem::path host = sysroot_.path() / "host-events.txt";
  // The folder is missing below the system drive, so opening fails even though the host's own
  // folder exists.
  Outcome o = Run({"list", "event", "-o", host.string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "List event failed: open " + host.string() + ": The system cannot find the path specified.\n");
  EXPECT_FALSE(std::filesystem::exists(host));
  EXPECT_TRUE(server_.RequestsOf<::kvapi::EventListRequest>("EventList").empty());

  // relative_path drops the leading root, which lets the host path be placed below C:. With the
  // folder there the same command succeeds.
  std::filesystem::create_directories(sysroot_.c(host.relative_path().parent_path().string()));
  o = Run({"list", "event", "-o", host.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(std::filesystem::exists(host));
  EXPECT_TRUE(std::filesystem::exists(sysroot_.c(host.relative_path().string())));
}

TEST_F(ListEventTest, AMistypedArgumentLeavesTheOutputFileAsItWas) {
  std::filesystem::create_directories(sysroot_.c("reports"));
  const std::filesystem::path kept = sysroot_.c("reports/keep.txt");
  std::ofstream(kept) << "kept events\n";
  // Each mistake has to be found before the output file is opened, since opening it for writing
  // would empty it.
  for (const std::vector<std::string>& typo : std::vector<std::vector<std::string>>{
           {"-s", "Eror"}, {"--start-time", "2023-13-01 00:00:00"}, {"--end-time", "yesterday"}}) {
    // The output option stands before the mistyped one, so the order of the words must not matter.
    std::vector<std::string> words{"list", "ev", "-o", "C:\\reports\\keep.txt"};
    words.insert(words.end(), typo.begin(), typo.end());
    Outcome o = Run(words);
    EXPECT_EQ(o.code, 3) << o.err;
    EXPECT_EQ(kalvo::testing::TempSysroot::read(kept), "kept events\n") << typo[0];
  }
  EXPECT_TRUE(server_.RequestsOf<::kvapi::EventListRequest>("EventList").empty());
}

TEST_F(ListEventTest, ARelativeOutputFileCountsFromTheFolderTheToolWasStartedIn) {
  const std::filesystem::path home = sysroot_.c("Users/admin");
  std::filesystem::create_directories(home);
  const std::filesystem::path before = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back right after the run, before
  // the checks.
  std::filesystem::current_path(home);
  Outcome o = Run({"list", "ev", "-o", "ev2.json", "--format", "json"});
  std::filesystem::current_path(before);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(std::filesystem::exists(home / "ev2.json"));
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("ev2.json"))) << "not at the root of C:";
}

TEST_F(ListEventTest, AMissingCatalogueEndsBeforeTheRequest) {
  std::filesystem::remove(sysroot_.c("Program Files/Morvane/l10n/en-us.json"));
  Outcome o = Run({"list", "event"});
  EXPECT_EQ(o.code, 2);
  // Each message on its own line.
  EXPECT_EQ(o.err,
            "Get Event List failed: open C:/Program Files/Morvane/l10n/en-us.json: no such file or directory\n"
            "List event failed: open C:/Program Files/Morvane/l10n/en-us.json: no such file or directory\n")
      << o.err;
  // The catalogue is read before the service is asked.
  EXPECT_TRUE(server_.RequestsOf<::kvapi::EventListRequest>("EventList").empty());
}

}  // namespace
}  // namespace kalvoctl::list
