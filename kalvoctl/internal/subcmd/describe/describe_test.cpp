/*
 * Runs the describe commands through the fixture's Run and compares exit code, standard error and
 * standard output with literal text or golden files. A test stores replies on server_ or builds
 * host state in view_, runs commands, then looks at the requests that arrived. A stored reply
 * answers later calls of its method until another Reply replaces it, so one can serve both the
 * table and the JSON run. MD objects are answered from view_ and must leave Methods() empty.
 */
#include <gtest/gtest.h>

#include "internal/mdutil/md_config.h"
#include "internal/subcmd/describe/describe_records.h"
#include "linux_view.h"
#include "testing/command_fixture.h"
#include "testing/golden.h"

namespace kalvoctl::describe {
namespace {

using testing::ScopedTimeZone;
using testing::Text;

class DescribeTest : public testing::CommandTest {
 protected:
  // DG4, DG5 and PD40 are looked up here and not on the server. With no MD config in the view, DG5
  // and PD40 are reported as missing.
  kalvo::testing::LinuxView view_;
};

TEST_F(DescribeTest, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string first_line;
  };
  // Codes separate the causes: 3 for a wrong count or malformed id, 5 for an unknown config name.
  // DG 8 fits an int32 but is outside the accepted ids, while 2147483648 is one more than the
  // int32 maximum; both read as out of range.
  const Case cases[] = {
      {{"describe", "dg"}, 3, "Describe drive group failed: Requires exactly 1 argument(s)"},
      {{"describe", "dg", "8"}, 3, "Describe drive group failed: Specified DG ID incorrect format: parsing \"8\": value out of range"},
      {{"describe", "dg", "x"}, 3, "Describe drive group failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"describe", "pd", "2147483648"}, 3,
       "Describe physical drive failed: Specified PD ID incorrect format: parsing \"2147483648\": value out of range"},
      {{"describe", "vd", "0"}, 3, "Describe virtual drive failed: Requires exactly 2 argument(s)"},
      {{"describe", "vd", "0", "y"}, 3, "Describe virtual drive failed: Specified VD ID incorrect format: parsing \"y\": invalid syntax"},
      {{"describe", "config"}, 3, "Describe config failed: Requires at least 1 argument(s)"},
      {{"describe", "config", "kalvo"}, 5, "Describe config failed: Unknown config: kalvo"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.words);
    EXPECT_EQ(o.code, c.code) << c.words[1];
    // If err has no newline, find gives npos and substr takes the whole text.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
  }
  EXPECT_TRUE(Methods().empty());
}

TEST_F(DescribeTest, DriveGroupRowsAndJson) {
  server_.Reply("DriveGroupDescribe", Text<::kvapi::DriveGroupDescribeReply>(R"(drive_group {
    dg_id: 0 mode: DGM_RAID5 block_num: 244140625 free_block_num: 0 used_block_num: 244140625 state: DGS_RESYNC
    sync_cur_pos: 1 sync_end_pos: 8 rebuilding_dg_id: 0 pd_ids: [0, 1, 2] vd_num: 1 cc_running: true
    attrs { key: "rebuild_speed" value: "normal" } attrs { key: "locating" value: "stop" } })"));
  // The stored reply describes DG0 whatever id is asked for, so the output can't show that -1 got
  // through; the check on requests[0] below does. It also shows that -1 is read as an id and not
  // as an option.
  Outcome o = Run({"describe", "dg", "-1"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "Describe drive group successfully.\n");
  EXPECT_GOLDEN("describe_dg.txt", o.out);
  EXPECT_GOLDEN("describe_dg_json.txt", Run({"describe", "dg", "0", "--format", "json"}).out);
  auto requests = server_.RequestsOf<::kvapi::DriveGroupDescribeRequest>("DriveGroupDescribe");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].dg_id(), -1);
}

TEST_F(DescribeTest, SmallSizesShowNoByteCount) {
  server_.Reply("DriveGroupDescribe", Text<::kvapi::DriveGroupDescribeReply>("drive_group { dg_id: 1 }"));
  Outcome o = Run({"describe", "dg", "1"});
  // The newline in the searched text matters: it proves that nothing, such as a byte count,
  // follows the unit.
  EXPECT_NE(o.out.find("Capacity:           0 B\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PD IDs:             []\n"), std::string::npos) << o.out;
}

TEST_F(DescribeTest, MdObjectsFromTheMdConfiguration) {
  // Without a config file the objects fail in different ways: the missing DG, and the missing PD
  // even with JSON asked for, give code 2 and an empty out, while a VD in a missing DG gives code
  // 5 and a JSON object with the message.
  Outcome none = Run({"describe", "dg", "5"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "Describe drive group DG5 failed: DG5 does not exist\n");
  EXPECT_EQ(none.out, "");
  Outcome json = Run({"describe", "pd", "40", "--format", "json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(json.err, "Describe physical drive PD40 failed: PD40 does not exist\n");
  EXPECT_EQ(json.out, "") << "no JSON object";
  Outcome vd = Run({"describe", "vd", "5", "0", "--format", "json"});
  EXPECT_EQ(vd.code, 5);
  EXPECT_NE(vd.out.find("\"ErrorMessage\": \"DG5 does not exist\""), std::string::npos) << vd.out;

  ::kvapi::MDConfig config = Text<::kvapi::MDConfig>(R"(
    pd_map { key: 40 value { id: 40 guid: " nqn.md.40\n" dg_id: 5 model: "MD  " capacity: 1500000000 } }
    pd_map { key: 41 value { id: 41 guid: "nqn.md.41" dg_id: 5 } }
    dg_map { key: 5 value { id: 5 mode: "raid1" pds { key: 41 value: "nqn.md.41" } pds { key: 40 value: "nqn.md.40" }
      vds { key: 0 value { id: 0 dg_id: 5 md_uuid: "3aaa0122:29827cfa:5331ad66:ca767371" capacity: 1000000000000 } }
      capacity: 1000000000000 } })");
  // Must be in place before the next Run. The data is uneven: PD40's guid has a blank in front and
  // a newline behind, its model ends in blanks, and the group lists PD41 before PD40.
  view_.file(mdutil::kMDConfigPath, config.SerializeAsString());
  view_.nvme_namespace("nvme0n1", "nqn.md.40").nvme_namespace("nvme1n1", "nqn.md.41");
  kalvo::testing::MdArray array;
  array.sync_completed = "256 / 2048";
  array.degraded = "1";
  array.members = {{0, "nvme0n1p1"}, {1, "nvme1n1p1", "spare", "0"}};
  view_.md_array(array);
  Outcome dg = Run({"describe", "dg", "5"});
  EXPECT_EQ(dg.code, 0) << dg.err;
  EXPECT_GOLDEN("describe_md_dg.txt", dg.out);
  Outcome md_vd = Run({"describe", "vd", "5", "0"});
  EXPECT_EQ(md_vd.code, 0) << md_vd.err;
  EXPECT_GOLDEN("describe_md_vd.txt", md_vd.out);
  // DG5 exists now but holds VD0 alone, so the message names the VD and no longer the group.
  EXPECT_EQ(Run({"describe", "vd", "5", "3"}).err, "Describe virtual drive failed: VD3 does not exist\n");
  Outcome pd = Run({"describe", "pd", "40", "--format", "json"});
  EXPECT_EQ(pd.code, 0) << pd.err;
  EXPECT_GOLDEN("describe_md_pd_json.txt", pd.out);
  EXPECT_TRUE(Methods().empty());
}

TEST_F(DescribeTest, AFailedMdLockIsNamedNotTakenForAMissingObject) {
  view_.file(mdutil::kMDConfigPath,
             Text<::kvapi::MDConfig>(R"(dg_map { key: 4 value { id: 4 mode: "raid1" } })").SerializeAsString());
  // Opening the lock file fails without its directory, although the config is there and holds DG4.
  // VD 4/0 and PD40 are not in it and would otherwise count as missing, so code 9 must win over
  // the codes 2 and 5 of missing objects.
  view_.remove("/var/lock");
  const std::string cause = "Failed to lock MD config: open /var/lock/kalvo_md.lock: No such file or directory\n";
  const struct {
    std::vector<std::string> words;
    std::string line;
  } cases[] = {{{"describe", "dg", "4"}, "Describe drive group failed: " + cause},
               {{"describe", "vd", "4", "0"}, "Describe virtual drive failed: " + cause},
               {{"describe", "pd", "40"}, "Describe physical drive failed: " + cause}};
  for (const auto& c : cases) {
    Outcome o = Run(c.words);
    EXPECT_EQ(o.code, 9) << c.words[1];
    EXPECT_EQ(o.err, c.line);
  }
}

TEST_F(DescribeTest, VirtualDriveWithAndWithoutTargets) {
  // The raw string hands the backslashes to the protobuf text parser, which unescapes them: the
  // path becomes \\.\PhysicalDrive4. The rdma target has no iface_ip, so a target without an
  // interface is covered too.
  server_.Reply("VirtualDriveDescribe", Text<::kvapi::VirtualDriveDescribeReply>(R"(virtual_drive {
    dg_id: 0 vd_id: 1 model: "KALVO VD" nqn: "nqn.2023-01.com.morvane:kalvo:vd1" dev_path: "\\\\.\\PhysicalDrive4"
    block_num: 366210937 state: DGS_OPTIMAL description: "data"
    exported_targets { port_id: 1 trans_type: "tcp" iface_ip { interface: "eth0" ip: "10.0.0.5" } addr_fam: "ipv4" srvc_id: "4420" }
    exported_targets { port_id: 2 trans_type: "rdma" addr_fam: "ipv4" srvc_id: "4421" } })"));
  Outcome o = Run({"describe", "vd", "0", "1"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_GOLDEN("describe_vd.txt", o.out);
  // Replaces the earlier reply. Without targets both forms must show an empty list, not null and
  // not a missing row.
  server_.Reply("VirtualDriveDescribe", Text<::kvapi::VirtualDriveDescribeReply>("virtual_drive { dg_id: 0 vd_id: 2 }"));
  EXPECT_NE(Run({"describe", "vd", "0", "2"}).out.find("Exported:           []\n"), std::string::npos);
  EXPECT_NE(Run({"describe", "vd", "0", "2", "--format", "json"}).out.find("\"Exported\": []"), std::string::npos);
}

TEST_F(DescribeTest, PhysicalDriveWithSmartLog) {
  // The wide counters come in two 64-bit halves: data units read are 1 * 2^64 + 5 =
  // 18446744073709551621, and power cycles with both halves at their maximum are 2^128 - 1.
  server_.Reply("PhysicalDriveDescribe", Text<::kvapi::PhysicalDriveDescribeReply>(R"(physical_drive {
    slot_id: 2 pd_id: 3 dg_id: 0 guid: "nqn.2014-08.org.nvmexpress:uuid:4a3b2c1d" model: "KALVO NVMe  " sector_num: 1953525168
    state: PDS_ONLINE devpath: "\\\\?\\scsi#disk3" numa_node: -1 attrs { key: "marker" value: "none" }
    smart_log { temperature: 35 available_spare: 100 spare_thresh: 10 percent_used: 3 data_units_read_low: 5
      data_units_read_high: 1 power_cycles_low: 18446744073709551615 power_cycles_high: 18446744073709551615 } })"));
  Outcome o = Run({"describe", "pd", "3"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_GOLDEN("describe_pd.txt", o.out);
  EXPECT_GOLDEN("describe_pd_json.txt", Run({"describe", "pd", "3", "--format", "json"}).out);
}

TEST(DescribeRecords, BigIntegersAndTemperature) {
  EXPECT_EQ(parseBigIntToString(0, 0), "0");
  EXPECT_EQ(parseBigIntToString(5, 1), "18446744073709551621");
  EXPECT_EQ(parseBigIntToString(UINT64_MAX, UINT64_MAX), "340282366920938463463374607431768211455");
  ::kvapi::NVMeSMARTLog log;
  log.set_temperature(35);
  // Whole degrees: 35 + 273 = 308. The temperature is the second row.
  EXPECT_EQ(parseSMARTLog(log).at(1).V, "35°C (308 Kelvin)");
  EXPECT_EQ(parseSMARTLog(log).size(), 22u);
}

TEST_F(DescribeTest, LedConfigAsYaml) {
  // Protobuf maps have no fixed iteration order, so the golden files match reliably only if the
  // output code puts keys such as 4 and 3 in an order of its own. The steps of a pattern are a
  // repeated field and keep theirs.
  server_.Reply("ConfigDescribe", Text<::kvapi::ConfigDescribeReply>(R"(led_conf {
    auto_import: true vendor: "8086" product: "201d" enabled_cmd: "ipmitool raw" slot_id_offset: 4
    led_bdf: [0x10000, 0x20000] led_domain: [1] use_conf_addr: true pwr_state { key: 1 value: 0x1f } attn_state { key: 2 value: 0 }
    use_conf_pattern: true pattern { key: 1 value { pwr: LS_ON attn: LS_BLINK } }
    special_pattern { key: 4 value { pattern_steps { type: LT_ATTN stat: LS_ON ms: 500 } pattern_steps { type: LT_UNKNOWN stat: LS_OFF ms: 250 } } }
    special_pattern { key: 3 value { pattern_steps { type: LT_PWR stat: LS_BLINK ms: 100 } } } })"));
  Outcome o = Run({"describe", "config", "led", "ignored"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The YAML text goes to standard error and out stays empty; the JSON form goes to out.
  EXPECT_EQ(o.out, "");
  EXPECT_GOLDEN("describe_led.txt", o.err);
  EXPECT_GOLDEN("describe_led_json.txt", Run({"describe", "conf", "led", "--format", "json"}).out);
  EXPECT_EQ(server_.RequestsOf<::kvapi::ConfigDescribeRequest>("ConfigDescribe").at(0).type(), ::kvapi::CT_LED);
}

TEST_F(DescribeTest, SedKeys) {
  // A reply without sed_reply counts as zero keys: the exact match shows that the GUID heading is
  // left out as well, and JSON has an empty object, not null.
  server_.Reply("ConfigDescribe", ::kvapi::ConfigDescribeReply());
  Outcome none = Run({"describe", "config", "sed"});
  EXPECT_EQ(none.out, "Totally 0 SED keys.\n");
  EXPECT_NE(Run({"describe", "config", "sed", "--format", "json"}).out.find("\"Result\": {}"), std::string::npos);
  server_.Reply("ConfigDescribe", Text<::kvapi::ConfigDescribeReply>(R"(sed_reply { guids: ["nqn.a", "t10.b"] })"));
  EXPECT_EQ(Run({"describe", "config", "sed"}).out, "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.a\n    t10.b\n");
  EXPECT_EQ(server_.RequestsOf<::kvapi::ConfigDescribeRequest>("ConfigDescribe").at(0).type(), ::kvapi::CT_SED);
}

TEST_F(DescribeTest, ConsistencyCheckTaskLines) {
  // Printed times depend on the local zone, so it must be fixed before Run. The base epoch
  // 1709229600 is 18:00 UTC, which is 02:00 of the next day in Shanghai.
  ScopedTimeZone shanghai("Asia/Shanghai");
  // Four states of a sub task: DG0 finished at 10 of 10 after 3600 seconds, DG2 is at 1 of 3
  // without an end time, DG3 has not started and DG1 was aborted. DG1 and DG3 are also on the
  // excluded list.
  server_.Reply("CCDescribe", Text<::kvapi::CCDescribeReply>(R"(
    schedule_mode: CCS_DAILY schedule_base_epoch: 1709229600 excluded_dgs: [1, 3] cc_policy: CCP_AUTO_FIX
    next_schedule_epoch: 1709316000
    cur_task { running: true started_epoch: 1709229600 policy: CCP_AUTO_FIX
      sub_tasks { dg_id: 0 cur_pos: 10 end_pos: 10 started_epoch: 1709229600 end_epoch: 1709233200 }
      sub_tasks { dg_id: 2 cur_pos: 1 end_pos: 3 started_epoch: 1709233200 }
      sub_tasks { dg_id: 3 }
      sub_tasks { dg_id: 1 aborted: true started_epoch: 1709233200 } })"));
  Outcome o = Run({"describe", "cc"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_GOLDEN("describe_cc.txt", o.out);
  // The task is present but empty, so running is false and the other fields have their defaults:
  // the idle case.
  server_.Reply("CCDescribe", Text<::kvapi::CCDescribeReply>("cur_task { }"));
  Outcome idle = Run({"describe", "cc", "--format", "json"});
  EXPECT_GOLDEN("describe_cc_idle_json.txt", idle.out);
}

}  // namespace
}  // namespace kalvoctl::describe
