// The administrator's story, one chapter per test, each on a fresh simulated
// machine: build, restart, a crash during a save, bad input, teardown.
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "kalvoapi/kalvoapi.pb.h"
#include "sysroot.h"
#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Data rows of a bordered table: the lines that open with a cell, less the header.
int table_rows(const std::string& table) {
  int rows = 0;
  std::size_t at = 0;
  while ((at = table.find("\u2502 ", at)) != std::string::npos) {
    if (at == 0 || table[at - 1] == '\n') ++rows;
    at += 1;
  }
  return rows - 1;
}

class ChapterTest : public E2eTest {
 protected:
  // A RAID 5 group over PDs 0-2 and a RAID 1 group over PDs 3-4, a virtual
  // drive of a given size on each and one of the RAID 5 group's remaining
  // space, all settled.
  void build_two_groups() {
    create_pds(5);
    ctl_ok({"create", "dg", "RAID5", "0-2", "-q"});
    ctl_ok({"create", "dg", "RAID1", "3", "4", "-q"});
    ctl_ok({"create", "vd", "0", "16MB"});
    ctl_ok({"create", "vd", "0"});
    ctl_ok({"create", "vd", "1", "8MB"});
    wait_until_groups_settle();
  }

  // The stored configuration, its save counter cleared.
  kvapi::KalvoConfig stored_config() {
    kvapi::KalvoConfig config;
    EXPECT_TRUE(config.ParseFromString(testing::TempSysroot::read(conf_path()))) << "kalvo.conf does not parse";
    config.clear_config_epoch();
    return config;
  }

  // Whether two stored configurations hold the same objects and settings.
  // What the running service records on its own is left aside: a group's
  // dirty mark (set once its drives are written) and the check manager's task
  // record.
  static bool same_configuration(kvapi::KalvoConfig a, kvapi::KalvoConfig b) {
    for (kvapi::KalvoConfig* c : {&a, &b}) {
      for (auto& [id, dg] : *c->mutable_dg_map()) dg.set_flags(dg.flags() & ~static_cast<std::uint32_t>(kvapi::DGF_DIRTY));
      c->mutable_cc_conf()->clear_cur_task();
    }
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
  }

  // The lists agree with each other and with the stored configuration: the
  // same groups and virtual drives, each group's space and count matching its
  // virtual drives.
  void expect_lists_agree_with_config() {
    const kvapi::KalvoConfig config = stored_config();
    const json dgs = ctl_json({"list", "dg"})["Result"];
    const json vds = ctl_json({"list", "vd"})["Result"];
    ASSERT_EQ(dgs.size(), static_cast<std::size_t>(config.dg_map_size())) << dgs.dump();
    std::size_t vds_in_config = 0;
    for (const json& dg : dgs) {
      const int id = dg["DgId"];
      ASSERT_TRUE(config.dg_map().count(id) == 1) << "DG" << id << " is not stored";
      const auto& stored = config.dg_map().at(id);
      vds_in_config += static_cast<std::size_t>(stored.virtual_drives_map_size());
      EXPECT_EQ(dg["VdNum"], stored.virtual_drives_map_size()) << dg.dump();
      std::uint64_t used = 0;
      int listed = 0;
      for (const json& vd : vds) {
        if (vd["DgId"] != id) continue;
        ++listed;
        used += vd["Size"].get<std::uint64_t>();
        EXPECT_TRUE(stored.virtual_drives_map().count(vd["VdId"].get<int>()) == 1) << vd.dump();
      }
      EXPECT_EQ(listed, stored.virtual_drives_map_size()) << "DG" << id;
      EXPECT_EQ(dg["Free"].get<std::uint64_t>() + dg["Used"].get<std::uint64_t>(), dg["Capacity"].get<std::uint64_t>());
      EXPECT_LE(used, dg["Used"].get<std::uint64_t>()) << "DG" << id;
    }
    EXPECT_EQ(vds.size(), vds_in_config);
    EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), static_cast<std::size_t>(config.pd_map_v3_size()));
  }
};

// Chapter 1: NVMe drives become physical drives by NQN; groups of every mode,
// four at a time, and later RAID 0 in a freed slot; virtual drives of a given
// size and of all free space; every object listed and described in both
// formats; the events rendered from the catalogue.
TEST_F(ChapterTest, Chapter1Build) {
  start_service();
  const ProgramResult nd_table = ctl_ok({"list", "nd"});
  EXPECT_NE(nd_table.out.find("DEVICE PATH (16)"), std::string::npos) << nd_table.out;
  EXPECT_EQ(table_rows(nd_table.out), 16) << nd_table.out;
  const json nd = ctl_json({"list", "nd"})["Result"];
  ASSERT_EQ(nd.size(), 16u);
  EXPECT_EQ(keys_of(nd[0]), (std::set<std::string>{"DevPath", "Model", "NQN", "Nsid", "Capacity", "Numa", "Address"}));

  // Thirteen physical drives by NQN: the JSON result per device, without its GUID.
  std::vector<std::string> create{"create", "pd", "-q"};
  for (int i = 0; i < 13; ++i) create.push_back(nd[i]["NQN"]);
  create.insert(create.end(), {"--format", "json"});
  const ProgramResult created = ctl_ok(create);
  const json pd_results = json::parse(created.out)["Result"];
  ASSERT_EQ(pd_results.size(), 13u) << created.out;
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(pd_results[i]["RequestedDevice"], nd[i]["NQN"]);
    EXPECT_EQ(pd_results[i]["PdId"], i);
    EXPECT_EQ(pd_results[i]["ErrorCode"], 0);
    EXPECT_EQ(keys_of(pd_results[i]), (std::set<std::string>{"RequestedDevice", "ErrorCode", "ErrorMessage", "PdId"}));
  }
  EXPECT_EQ(created.out.find("\"ErrorCode\""), created.out.find('"')) << "the result object opens with its code";

  // Four groups at once; the first one's default output names it.
  const ProgramResult dg0 = ctl_ok({"create", "dg", "RAID1", "0", "1", "-q"});
  EXPECT_EQ(dg0.err, "Create drive group successfully.\nCreate drive group DG0 successfully.\n");
  EXPECT_EQ(ctl_json({"create", "dg", "RAID10", "2-5", "-q"})["Result"]["DgId"], 1);
  EXPECT_EQ(ctl_json({"create", "dg", "RAID5", "6-8", "-q"})["Result"]["DgId"], 2);
  EXPECT_EQ(ctl_json({"create", "dg", "RAID6", "9-12", "-q"})["Result"]["DgId"], 3);
  const json fifth = ctl_json({"create", "dg", "RAID0", "0", "-q"});
  EXPECT_EQ(fifth["ErrorCode"], 8) << fifth.dump();
  EXPECT_EQ(fifth["ErrorMessage"], "Only support four DGs currently");
  EXPECT_TRUE(fifth["Result"].is_null());

  // A virtual drive of 32 MB (whole blocks of 4096 bytes) and one of the rest.
  EXPECT_EQ(ctl_json({"create", "vd", "0", "32MB"})["Result"], json::parse(R"({"DgId": 0, "VdId": 0})"));
  const ProgramResult vd_rest = ctl_ok({"create", "vd", "0"});
  EXPECT_NE(vd_rest.err.find("Create virtual drive DG0/VD1 successfully."), std::string::npos) << vd_rest.err;
  for (const char* dg : {"1", "2", "3"}) ctl_ok({"create", "vd", dg});
  wait_until_groups_settle();

  const ProgramResult pd_table = ctl_ok({"list", "pd"});
  EXPECT_NE(pd_table.out.find("PD ID (13)"), std::string::npos) << pd_table.out;
  EXPECT_EQ(table_rows(pd_table.out), 13);
  const json pds = ctl_json({"list", "pd"})["Result"];
  ASSERT_EQ(pds.size(), 13u);
  EXPECT_EQ(keys_of(pds[0]), (std::set<std::string>{"PdId", "DgId", "Devpath", "Guid", "Model", "Capacity", "SlotId",
                                                     "State", "Progress", "Status", "Numa"}));
  const char* member_of[] = {"0", "0", "1", "1", "1", "1", "2", "2", "2", "3", "3", "3", "3"};
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(pds[i]["PdId"], i);
    EXPECT_EQ(pds[i]["DgId"], member_of[i]);
    EXPECT_EQ(pds[i]["Guid"], nd[i]["NQN"]);
    EXPECT_EQ(pds[i]["State"], "ONLINE");
  }

  const ProgramResult dg_table = ctl_ok({"list", "dg"});
  EXPECT_NE(dg_table.out.find("DG ID (4)"), std::string::npos) << dg_table.out;
  const json dgs = ctl_json({"list", "dg"})["Result"];
  ASSERT_EQ(dgs.size(), 4u);
  EXPECT_EQ(keys_of(dgs[0]),
            (std::set<std::string>{"DgId", "Mode", "VdNum", "Capacity", "Free", "Used", "State", "Progress", "Status"}));
  const char* modes[] = {"RAID1", "RAID10", "RAID5", "RAID6"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dgs[i]["Mode"], modes[i]);
    EXPECT_EQ(dgs[i]["Free"], 0) << "all free space was taken";
    EXPECT_EQ(dgs[i]["Used"], dgs[i]["Capacity"]);
  }
  EXPECT_EQ(dgs[0]["VdNum"], 2);

  const ProgramResult vd_table = ctl_ok({"list", "vd"});
  EXPECT_NE(vd_table.out.find("VD ID (5)"), std::string::npos) << vd_table.out;
  const json vds = ctl_json({"list", "vd"})["Result"];
  ASSERT_EQ(vds.size(), 5u);
  EXPECT_EQ(keys_of(vds[0]), (std::set<std::string>{"VdId", "DgId", "Size", "DevPath", "State", "Exported"}));
  EXPECT_EQ(vds[0]["Size"], 7813 * 4096) << "32 MB in whole blocks";
  for (const json& vd : vds) {
    EXPECT_EQ(vd["State"], "OPTIMAL") << vd.dump();
    EXPECT_TRUE(vd["DevPath"].get<std::string>().starts_with("\\\\.\\PHYSICALDRIVE")) << vd.dump();
    EXPECT_EQ(vd["Exported"], false);
  }

  // Describe each kind of object in both formats.
  const ProgramResult pd0 = ctl_ok({"describe", "pd", "0"});
  EXPECT_NE(pd0.out.find("PD ID:              0\n"), std::string::npos) << pd0.out;
  EXPECT_NE(pd0.out.find("Capacity:           67 MB (67108864 B)\n"), std::string::npos) << pd0.out;
  EXPECT_NE(pd0.out.find("SMART Log:"), std::string::npos) << pd0.out;
  const json pd0_json = ctl_json({"describe", "pd", "0"})["Result"];
  EXPECT_EQ(keys_of(pd0_json), (std::set<std::string>{"SlotId", "DgId", "PdId", "GUID", "Model", "Capacity", "State",
                                                       "Progress", "Status", "DevicePath", "Attributes", "NumaNode",
                                                       "SMARTLog"}));
  EXPECT_EQ(pd0_json["SMARTLog"].size(), 22u);
  EXPECT_EQ(pd0_json["SMARTLog"][0], json::parse(R"({"Key": "Critical Warning", "Value": "0"})"));
  EXPECT_TRUE(pd0_json["Attributes"].is_object());

  const ProgramResult dg2 = ctl_ok({"describe", "dg", "2"});
  EXPECT_NE(dg2.out.find("Mode:               RAID5\n"), std::string::npos) << dg2.out;
  EXPECT_NE(dg2.out.find("PD IDs:             [6 7 8]\n"), std::string::npos) << dg2.out;
  const json dg2_json = ctl_json({"describe", "dg", "2"})["Result"];
  EXPECT_EQ(keys_of(dg2_json), (std::set<std::string>{"DgId", "Mode", "Capacity", "Free", "Used", "State", "Progress",
                                                       "Status", "PdIds", "NumOfVds", "Attrs"}));
  EXPECT_EQ(dg2_json["PdIds"], json::parse("[6, 7, 8]"));
  EXPECT_EQ(dg2_json["NumOfVds"], 1);

  const ProgramResult vd01 = ctl_ok({"describe", "vd", "0", "1"});
  EXPECT_NE(vd01.out.find("Exported:           []\n"), std::string::npos) << vd01.out;
  const json vd01_json = ctl_json({"describe", "vd", "0", "1"})["Result"];
  EXPECT_EQ(keys_of(vd01_json), (std::set<std::string>{"VdId", "DgId", "Model", "NQN", "DevicePath", "Size", "State",
                                                        "Description", "Exported"}));
  EXPECT_TRUE(vd01_json["Exported"].is_array() && vd01_json["Exported"].empty()) << vd01_json.dump();
  EXPECT_EQ(vd01_json["DevicePath"], vds[1]["DevPath"]);

  EXPECT_EQ(ctl_ok({"describe", "config", "sed"}).out, "Totally 0 SED keys.\n");
  EXPECT_EQ(ctl_json({"describe", "config", "sed"})["Result"], json::object()) << "an empty key list is left out";
  EXPECT_NE(ctl_ok({"describe", "config", "led"}).err.find("vendor:"), std::string::npos);

  // The events, each line rendered from the catalogue.
  const ProgramResult events = list_all_events();
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \S+\]\[(INFO|WARNING|ERROR|CRITICAL|FATAL)\] \S.*)");
  std::istringstream lines(events.out);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(l.find('{'), std::string::npos) << "a key left in: " << l;
  }
  EXPECT_GE(count, 9) << events.out;
  EXPECT_NE(events.out.find("Virtual Drive 0 for Drive Group 3 has been created successfully."), std::string::npos)
      << events.out;

  // The RAID 1 group goes, highest virtual drive first; RAID 0 takes its slot.
  ctl_ok({"delete", "vd", "0", "1"});
  ctl_ok({"delete", "vd", "0", "0"});
  ctl_ok({"delete", "dg", "0"});
  EXPECT_EQ(ctl_json({"create", "dg", "RAID0", "0", "1", "-q"})["Result"]["DgId"], 0);
  const json dg0_after = ctl_json({"describe", "dg", "0"})["Result"];
  EXPECT_EQ(dg0_after["Mode"], "RAID0");
  EXPECT_EQ(dg0_after["Capacity"], 2 * 67108864ull);
  EXPECT_EQ(dg0_after["PdIds"], json::parse("[0, 1]"));
}

// Chapter 4: the same lists after a restart; after the configuration file is
// lost, `restore config -a` brings it back from the drives.
TEST_F(ChapterTest, Chapter4RestartAndRestore) {
  start_service();
  build_two_groups();
  const json before = all_lists();
  ASSERT_EQ(before["virtual_drive"].size(), 3u) << before.dump();

  stop_service();
  start_service();
  EXPECT_EQ(all_lists(), before);

  stop_service();
  std::filesystem::remove(conf_path());
  const ProgramResult restore = ctl({"restore", "config", "-a"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("Found the following configs:"), std::string::npos) << restore.out;
  EXPECT_NE(restore.out.find("Automatically selected "), std::string::npos) << restore.out;
  EXPECT_NE(restore.out.find("Restore to C:\\Program Files\\Morvane\\conf\\kalvo.conf"), std::string::npos)
      << restore.out;
  EXPECT_NE(restore.err.find("kalvo.conf successfully."), std::string::npos) << restore.err;
  ASSERT_TRUE(std::filesystem::exists(conf_path()));

  start_service();
  EXPECT_EQ(all_lists(), before);
}

// A drive made with a restricted size keeps its metadata area behind that
// size; with the configuration file lost, restore finds its copy as well as
// that of the full-size drive.
class RestrictedDriveTest : public E2eTest {
 protected:
  RestrictedDriveTest() : E2eTest(2, "256M") {}
};

TEST_F(RestrictedDriveTest, RestoreFindsTheCopyOfADriveOfRestrictedSize) {
  start_service();
  const std::vector<std::string> nqns = free_nvme_nqns();
  ASSERT_EQ(nqns.size(), 2u);
  ctl_ok({"create", "pd", nqns[0], "-q"});
  ctl_ok({"create", "pd", nqns[1], "--size", "100MiB", "-q"});
  stop_service();
  std::filesystem::remove(conf_path());

  const ProgramResult restore = ctl({"restore", "config", "-a"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("\n0: Device "), std::string::npos) << restore.out;
  EXPECT_NE(restore.out.find("\n1: Device "), std::string::npos) << "one copy per drive: " << restore.out << restore.err;
  EXPECT_EQ(restore.out.find("\n2: Device "), std::string::npos) << restore.out;
  ASSERT_TRUE(std::filesystem::exists(conf_path()));
}

// Every drive of the configuration restricted: no configuration found first
// names a size to look behind, so the copies are found from the disks' ends
// alone: through the locator a drive keeps there, or, for a size a little
// short of the whole drive, just before it. Restored, the service starts with
// the group and its virtual drive.
class EveryDriveRestrictedTest : public E2eTest, public ::testing::WithParamInterface<const char*> {
 protected:
  EveryDriveRestrictedTest() : E2eTest(2, "256M") {}
};

TEST_P(EveryDriveRestrictedTest, RestoreFindsEveryCopyAndTheServiceStartsFromIt) {
  start_service();
  const std::vector<std::string> nqns = free_nvme_nqns();
  ASSERT_EQ(nqns.size(), 2u);
  ctl_ok({"create", "pd", nqns[0], nqns[1], "--size", GetParam(), "-q"});
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-q"});
  ctl_ok({"create", "vd", "0", "16MB"});
  wait_until_groups_settle();
  const json before = all_lists();
  stop_service();
  std::filesystem::remove(conf_path());

  const ProgramResult restore = ctl({"restore", "config", "-a"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("\n0: Device "), std::string::npos) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("\n1: Device "), std::string::npos) << "one copy per drive: " << restore.out << restore.err;
  ASSERT_TRUE(std::filesystem::exists(conf_path())) << restore.out << restore.err;

  start_service();
  const json after = all_lists();
  ASSERT_EQ(after["physical_drive"].size(), 2u) << after.dump();
  ASSERT_EQ(after["drive_group"].size(), 1u) << after.dump();
  EXPECT_EQ(after["drive_group"][0]["State"], "OPTIMAL");
  ASSERT_EQ(after["virtual_drive"].size(), 1u) << after.dump();
  EXPECT_EQ(after["virtual_drive"][0]["Size"], before["virtual_drive"][0]["Size"]);
  for (const json& pd : after["physical_drive"]) {
    EXPECT_EQ(pd["State"], "ONLINE") << pd.dump();
    EXPECT_EQ(pd["Capacity"], before["physical_drive"][0]["Capacity"]) << "the restricted size is kept";
  }
}

// 150 MiB of a 192 MiB data area: the area lies far before the end area.
// 190 MiB: the area reaches into the end area.
INSTANTIATE_TEST_SUITE_P(Sizes, EveryDriveRestrictedTest, ::testing::Values("150MiB", "190MiB"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 3) + "MiB";
                         });

// Chapter 5: the service is killed while a save is held at each of its
// points; the next start loads a whole configuration, old or new, and the
// lists agree with it. The kernel driver outlives the killed service and
// still holds its groups and virtual drives: the start takes them over.
TEST_F(ChapterTest, Chapter5KillDuringASave) {
  start_service();
  build_two_groups();
  struct SavePoint {
    const char* what;
    const char* call;
    const char* match;
  };
  const SavePoint points[] = {
      {"temporary file written", "FlushFileBuffers", "kalvo.conf.tmp"},
      {"before the rename", "MoveFileExA", "kalvo.conf.tmp"},
      {"between on-drive copies", "internal_io", "instance 1 write"},
  };
  int vd = 0;
  for (const SavePoint& point : points) {
    SCOPED_TRACE(point.what);
    hold_call(point.call, point.match);
    // A change that saves: one more virtual drive on the RAID 1 group. The
    // tool waits for the held service, so it runs beside the test.
    auto change = std::async(std::launch::async,
                             [&] { return ctl({"create", "vd", "1", "4MB"}); });
    wait_until_held(point.call, point.match);
    kill_service();
    const ProgramResult lost = change.get();
    EXPECT_NE(lost.status, 0) << "the create cannot have succeeded: " << lost.out << lost.err;
    sim({"fault", "clear"});

    start_service();
    expect_lists_agree_with_config();
    const json vds = ctl_json({"list", "vd", "--dg-id", "1"})["Result"];
    EXPECT_GE(static_cast<int>(vds.size()), 1 + vd) << "a virtual drive stored before was lost";
    vd = static_cast<int>(vds.size()) - 1;
  }
}

// Chapter 6: bad input gets a clear error, the status the shell sees, and
// changes neither the stored configuration (its save counter aside) nor any list.
TEST_F(ChapterTest, Chapter6BadInputChangesNothing) {
  start_service();
  build_two_groups();
  ctl_ok({"create", "pd", "-q", free_nvme_nqns()[0]});  // PD5, free
  const kvapi::KalvoConfig config = stored_config();
  const json lists = all_lists();

  struct Case {
    std::vector<std::string> args;
    unsigned code;        // the tool's status code (JSON "ErrorCode")
    std::string message;  // in the result line
  };
  const Case cases[] = {
      {{"create", "dg", "RAID5", "0", "1"}, 9, "Invalid number of PDs for RAID5: 2"},
      {{"delete", "pd", "0"}, 1001, "PD0 is still used by DG0"},
      {{"create", "vd", "7"}, 5, "DG7 not found"},
      {{"delete", "pd", "4294967296"}, 3, "Input=4294967296"},
      {{"edit", "dg", "0", "rebuild_speed", "fast"}, 3, "Invalid rebuild_speed value: fast"},
      {{"create", "pd", "-q", "nqn.2014-08.org.example:absent"}, 1001, "Invalid GUID nqn.2014-08.org.example:absent"},
  };
  for (const Case& c : cases) {
    const std::string command = fmt::format("{}", fmt::join(c.args, " "));
    SCOPED_TRACE(command);
    const ProgramResult r = ctl(c.args);
    EXPECT_EQ(r.status, static_cast<int>(c.code & 0xFF)) << r.out << r.err;
    EXPECT_NE(r.err.find(" failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    std::vector<std::string> in_json = c.args;
    in_json.insert(in_json.end(), {"--format", "json"});
    const ProgramResult j = ctl(in_json);
    const std::size_t open = j.out.find('{');
    ASSERT_NE(open, std::string::npos) << j.out << j.err;
    EXPECT_EQ(json::parse(j.out.substr(open))["ErrorCode"], c.code) << j.out;
  }
  // Refused by the tool's own checks, before any request.
  struct ToolCase {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const ToolCase tool_cases[] = {
      {{"list", "pd", "--dg-id", "abc"}, 3, "invalid value \"abc\" for flag -d, --dg-id"},
      {{"list", "pd", "--format", "xml"}, 9, "output format 'xml' not supported"},
  };
  for (const ToolCase& c : tool_cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const ProgramResult r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  }

  EXPECT_TRUE(same_configuration(stored_config(), config)) << "the stored configuration changed";
  EXPECT_EQ(all_lists(), lists);

  // With the service stopped every command says so with status 9.
  stop_service();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "pd"}, {"create", "dg", "RAID1", "5", "3"}, {"describe", "vd", "0", "0"}, {"delete", "vd", "0", "1"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const ProgramResult r = ctl(args);
    EXPECT_EQ(r.status, 9) << r.out << r.err;
    EXPECT_NE(r.err.find(" failed: "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(same_configuration(stored_config(), config)) << "the stored configuration changed";
}

// Chapter 7: virtual drives go highest first, then the groups and the
// physical drives; the lists print their empty texts and every controller is
// back on the inbox driver.
TEST_F(ChapterTest, Chapter7Teardown) {
  start_service();
  build_two_groups();
  const ProgramResult out_of_order = ctl({"delete", "vd", "0", "0"});
  EXPECT_NE(out_of_order.status, 0) << "only the highest virtual drive can go: " << out_of_order.err;
  EXPECT_EQ(ctl_json({"list", "vd"})["Result"].size(), 3u);

  ctl_ok({"delete", "vd", "0", "1"});
  ctl_ok({"delete", "vd", "0", "0"});
  ctl_ok({"delete", "vd", "1", "0"});
  ctl_ok({"delete", "dg", "0"});
  ctl_ok({"delete", "dg", "1"});
  ctl_ok({"delete", "pd", "0-4"});

  const std::pair<const char*, const char*> empty[] = {
      {"pd", "No PDs can be listed\n"}, {"dg", "No DGs can be listed\n"}, {"vd", "No VDs can be listed\n"}};
  for (const auto& [object, text] : empty) {
    const ProgramResult r = ctl_ok({"list", object});
    EXPECT_EQ(r.out, "") << object;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(ctl_json({"list", object})["Result"], json::array()) << object;
  }
  EXPECT_EQ(ctl_json({"list", "nd"})["Result"].size(), 16u);
  // kalvo-sim show: one line per controller, its driver the second column.
  const ProgramResult show = sim({"show"});
  std::istringstream lines(show.out);
  int controllers = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string bdf, driver;
    words >> bdf >> driver;
    if (!std::regex_match(bdf, std::regex(R"([0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7])"))) continue;
    ++controllers;
    EXPECT_EQ(driver, "inbox") << line;
  }
  EXPECT_EQ(controllers, 16) << show.out;
}

}  // namespace
}  // namespace kalvo::e2e
