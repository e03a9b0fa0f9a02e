// What the service answers about a change and what it has stored agree after
// a kill -9: a request whose save cannot land fails, and a kill while the
// drives take their copies leaves every drive a copy to restore from.
#include <filesystem>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kalvoapi/kalvoapi.pb.h"
#include "sysroot.h"
#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

// The fault that stops every save of kalvo.conf: its temporary file's flush
// or its rename over the file.
struct SaveFault {
  const char* name;
  const char* call;
};

class FailingSaveTest : public E2eTest, public ::testing::WithParamInterface<SaveFault> {
 protected:
  FailingSaveTest() : E2eTest(6, "128M") {}

  // What the service holds, as the tool shows it, less what moves on its own
  // (progress, a group's resynchronisation after the kill).
  json state() {
    json lists = all_lists();
    for (const char* object : {"physical_drive", "drive_group", "virtual_drive"})
      for (json& row : lists[object]) {
        row.erase("Progress");
        if (std::string(object) != "physical_drive") {
          row.erase("State");
          row.erase("Status");
        }
      }
    json cc = ctl_json({"describe", "cc"})["Result"];
    return {{"lists", lists},
            {"cc_policy", cc["Policy"]},
            {"sed", ctl_json({"describe", "config", "sed"})["Result"]},
            {"dg0", ctl_json({"describe", "dg", "0"})["Result"]["Attrs"]}};
  }
};

// One request that saves, and how its change shows.
struct SavingRequest {
  const char* what;
  std::vector<std::string> args;
  std::function<bool(const json& before, const json& after)> changed;
};

std::size_t count(const json& state, const char* object) { return state["lists"][object].size(); }

const json* pd_row(const json& state, int id) {
  for (const json& row : state["lists"]["physical_drive"])
    if (row["PdId"] == id) return &row;
  return nullptr;
}

std::string pd_state(const json& state, int id) {
  const json* row = pd_row(state, id);
  return row ? (*row)["State"].get<std::string>() : std::string("absent");
}

// Every saving request, each under a fault that fails every save, then kill
// -9 and a restart with the fault gone: a request answered OK has its change
// stored; one that failed said so and left the stored state as it was.
TEST_P(FailingSaveTest, EverySavingRequestFailsOrSurvivesAKill) {
  start_service();
  // DG0 (RAID 1, PD0-1) with VD0 and VD1, DG1 (RAID 0, PD2) without virtual
  // drives, PD3 and PD4 free, one NVMe drive left.
  create_pds(5);
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-q"});
  ctl_ok({"create", "dg", "RAID0", "2", "-q"});
  ctl_ok({"create", "vd", "0", "4MB"});
  ctl_ok({"create", "vd", "0", "4MB"});
  wait_until_groups_settle();
  const std::string free_nqn = free_nvme_nqns().at(0);
  const json built = state();
  ASSERT_TRUE(pd_row(built, 3)) << built.dump();
  // The tool asks for a key on a console only: the key file form.
  sysroot_.write(sysroot_.c("keys.txt"), (*pd_row(built, 3))["Guid"].get<std::string>() + ", a-sed-key-of-pd3\n");

  const SavingRequest requests[] = {
      {"PD create", {"create", "pd", "-q", free_nqn},
       [](const json& b, const json& a) { return count(a, "physical_drive") == count(b, "physical_drive") + 1; }},
      {"PD delete", {"delete", "pd", "4"}, [](const json&, const json& a) { return !pd_row(a, 4); }},
      {"PD edit", {"edit", "pd", "3", "marker", "bad"},
       [](const json&, const json& a) { return pd_state(a, 3) == "UNCONFIGURED_BAD"; }},
      {"hot-spare change", {"edit", "pd", "4", "hotspare", "global"},
       [](const json&, const json& a) { return pd_state(a, 4) == "HOTSPARE"; }},
      {"DG create", {"create", "dg", "RAID0", "3", "-q"},
       [](const json& b, const json& a) { return count(a, "drive_group") == count(b, "drive_group") + 1; }},
      {"DG delete", {"delete", "dg", "1"},
       [](const json& b, const json& a) { return count(a, "drive_group") + 1 == count(b, "drive_group"); }},
      {"DG edit", {"edit", "dg", "0", "rebuild_speed", "low"},
       [](const json& b, const json& a) { return a["dg0"] != b["dg0"]; }},
      {"VD create", {"create", "vd", "0", "4MB"},
       [](const json& b, const json& a) { return count(a, "virtual_drive") == count(b, "virtual_drive") + 1; }},
      {"VD delete", {"delete", "vd", "0", "1"},
       [](const json& b, const json& a) { return count(a, "virtual_drive") + 1 == count(b, "virtual_drive"); }},
      {"CC setting", {"set", "cc", "policy", "stop_on_error"},
       [](const json& b, const json& a) { return a["cc_policy"] != b["cc_policy"]; }},
      {"config edit", {"edit", "config", "sed", "file", "C:\\keys.txt"},
       [](const json& b, const json& a) { return a["sed"] != b["sed"]; }},
  };
  const SaveFault fault = GetParam();
  // Each restart's state is the next request's starting point.
  json before = built;
  for (const SavingRequest& request : requests) {
    SCOPED_TRACE(request.what);
    sim({"fault", "add", fault.call, "--match", "kalvo.conf", "--mode", "fail", "--error", "112", "--count", "-1"});
    const ProgramResult answer = ctl(request.args);
    kill_service();
    sim({"fault", "clear"});
    start_service();
    const json after = state();
    if (answer.status == 0) {
      EXPECT_TRUE(request.changed(before, after)) << "answered OK, but the change was lost:\n"
                                                  << answer.out << answer.err << "\nbefore " << before.dump()
                                                  << "\nafter " << after.dump();
    } else {
      // The failure is the save's, not a refusal of the request itself.
      EXPECT_NE((answer.out + answer.err).find("could not be stored"), std::string::npos)
          << answer.out << answer.err;
      EXPECT_EQ(after, before) << "failed, yet the stored state changed:\n" << answer.out << answer.err;
    }
    before = after;
  }
}

INSTANTIATE_TEST_SUITE_P(SaveFaults, FailingSaveTest,
                         ::testing::Values(SaveFault{"Rename", "MoveFileExA"}, SaveFault{"Flush", "FlushFileBuffers"}),
                         [](const ::testing::TestParamInfo<SaveFault>& info) { return std::string(info.param.name); });

// Two drives and no group: the least a save copies to.
class CopyReplacementTest : public E2eTest {
 protected:
  CopyReplacementTest() : E2eTest(2, "128M") {}
};

// A save replaces each drive's copy in four writes (the spare's body and
// header, then the main copy's). The service is killed while both drives hold
// the same write; every drive must still give `restore config` a whole
// configuration, the one before the save or the one after.
TEST_F(CopyReplacementTest, AKillAtEveryWriteOfACopyLeavesEveryDriveACopyToRestore) {
  start_service();
  create_pds(2);
  constexpr int kWritesPerCopy = 4;
  const char* policies[] = {"stop_on_error", "auto_fix"};
  for (int step = 1; step <= kWritesPerCopy; ++step) {
    SCOPED_TRACE(fmt::format("killed at write {}", step));
    const std::vector<std::string> matches = {"instance 0 write", "instance 1 write"};
    for (const std::string& match : matches) {
      // The writes before this one pass: a delay entry of no time holds
      // nothing, and once its count is used up the hang entry takes the next.
      if (step > 1)
        sim({"fault", "add", "internal_io", "--match", match, "--mode", "delay", "--delay-ms", "0", "--count",
             std::to_string(step - 1)});
      hold_call("internal_io", match);
    }
    // A change that saves; the tool waits for the held service, beside the test.
    auto change = std::async(std::launch::async, [&] { return ctl({"set", "cc", "policy", policies[step % 2]}); });
    for (const std::string& match : matches) wait_until_held("internal_io", match);
    kill_service();
    change.get();
    sim({"fault", "clear"});

    std::filesystem::remove(conf_path());
    for (int drive = 0; drive < 2; ++drive) {
      SCOPED_TRACE(fmt::format("restored from drive {}", drive));
      const ProgramResult restore = ctl({"restore", "config"}, fmt::format("{}\ny\n", drive));
      ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
      // The machine's system disk holds none; each of the two drives one.
      EXPECT_NE(restore.out.find("\n1: Device "), std::string::npos) << "a copy on each drive:\n"
                                                                     << restore.out << restore.err;
      EXPECT_EQ(restore.out.find("\n2: Device "), std::string::npos) << restore.out;
      kvapi::KalvoConfig restored;
      ASSERT_TRUE(restored.ParseFromString(testing::TempSysroot::read(conf_path()))) << "kalvo.conf does not parse";
      EXPECT_EQ(restored.pd_map_v3_size(), 2) << restored.DebugString();
    }
    start_service();
    EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), 2u);
  }
}

}  // namespace
}  // namespace kalvo::e2e
