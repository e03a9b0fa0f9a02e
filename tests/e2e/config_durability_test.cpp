// What the service answers about a change and what it has stored agree after
// a kill -9: a request whose save cannot land fails, and a kill while the
// drives take their copies leaves every drive a copy to restore from. A
// configuration as large as the drives hold is stored and restored whole;
// one byte more is refused with nothing changed.
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "kalvoapi/kalvoapi.pb.h"
#include "kalvoapi/meta_header.h"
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

// Two drives; the configuration grows through SED keys of key files, each
// request well inside the largest request the API takes.
class ConfigLimitTest : public E2eTest {
 protected:
  static constexpr std::uint64_t kDriveBytes = 128ull << 20;
  explicit ConfigLimitTest(int nvme = 2) : E2eTest(nvme, "128M") {}

  // The keys of `keys` through `edit config sed file`.
  ProgramResult add_keys(const std::string& guid, std::size_t key_bytes) {
    sysroot_.write(sysroot_.c("limit-keys.txt"), guid + ", " + std::string(key_bytes, 'k') + "\n");
    return ctl({"edit", "config", "sed", "file", "C:\\limit-keys.txt"});
  }

  // The sizes a refusal for room names: what the configuration would have
  // grown to, and the most the drives hold.
  struct Refusal {
    std::size_t would_be = 0, limit = 0;
  };
  static std::optional<Refusal> room_refusal(const ProgramResult& answer) {
    static const std::regex kText("would grow to ([0-9]+) bytes; the drives hold at most ([0-9]+)");
    const std::string text = answer.out + answer.err;
    std::smatch m;
    if (answer.status == 0 || !std::regex_search(text, m, kText)) return std::nullopt;
    return Refusal{std::stoul(m[1]), std::stoul(m[2])};
  }

  // Both copies, main and spare, of a drive's metadata area, read from its
  // image: what `restore config` reads through the disk.
  std::string metadata_area(int drive) const {
    const auto& last = kMetadataAreas.back();
    std::string bytes(last.offset + last.max_size, '\0');
    std::ifstream image(sysroot_.path() / "machine" / "images" / fmt::format("nvme{}n1.img", drive), std::ios::binary);
    image.seekg(static_cast<std::streamoff>(meta_area_offset_from_end(kDriveBytes)));
    image.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(static_cast<std::size_t>(image.gcount()), bytes.size()) << "drive " << drive;
    return bytes;
  }

  // The drives the service holds SED keys of.
  std::set<std::string> sed_guids() {
    const json guids = ctl_json({"describe", "config", "sed"})["Result"]["guids"];
    return guids.is_array() ? guids.get<std::set<std::string>>() : std::set<std::string>();
  }

  // What the stored configuration is, as the file, both drives and the
  // service's answers give it.
  struct Stored {
    std::string file, area0, area1;
    json answers;
    bool operator==(const Stored&) const = default;
  };
  Stored stored() {
    return {testing::TempSysroot::read(conf_path()), metadata_area(0), metadata_area(1),
            {{"sed", ctl_json({"describe", "config", "sed"})["Result"]},
             {"cc", ctl_json({"describe", "cc"})["Result"]},
             {"pd", ctl_json({"list", "pd"})["Result"]}}};
  }
};

// The keys are grown to exactly the most a request may make the
// configuration; one byte more is refused and changes nothing on the drives,
// in the file or in what the service answers. The configuration at the limit
// is restored from a drive after kalvo.conf is lost, and the service starts
// from it with every key.
TEST_F(ConfigLimitTest, ConfigurationAtTheLimitIsRestoredFromTheDrivesOneByteOverIsRefused) {
  start_service();
  create_pds(2);
  // Keys of one size, each a new drive, until one no longer fits. A stored
  // key takes some 4/3 of its bytes (protected, then base64).
  constexpr std::size_t kFillKey = 60000;
  std::optional<Refusal> full;
  std::string last_fill;
  for (int i = 0; i < 64 && !full; ++i) {
    const std::string guid = fmt::format("nqn.limit-fill-{:02}", i);
    const ProgramResult answer = add_keys(guid, kFillKey);
    full = room_refusal(answer);
    if (!full) {
      ASSERT_EQ(answer.status, 0) << answer.out << answer.err;
      last_fill = guid;
    }
  }
  ASSERT_TRUE(full) << "the drives took every key";
  // The last key is sized from a refusal of the same layout, so the room left
  // must be a key's worth whose lengths need as many bytes as the probe's:
  // some 20 KB and more.
  const std::size_t limit = full->limit;
  std::size_t room = limit - testing::TempSysroot::read(conf_path()).size();
  if (room < 20000) {
    ASSERT_EQ(ctl({"delete", "config", "sed", last_fill}).status, 0);
    room = limit - testing::TempSysroot::read(conf_path()).size();
  }

  // A key a little larger than the room: the refusal names the size it would
  // give. Every three bytes less of the key are four bytes less of the stored
  // configuration, every byte of its drive's name one byte. The probe stays
  // below 2 MiB, where the lengths inside the record would take a byte more.
  const std::string guid = "nqn.limit-last";
  const std::size_t probe_key = (room + 1000) / 4 * 3;
  const std::optional<Refusal> probe = room_refusal(add_keys(guid, probe_key));
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->limit, limit);
  ASSERT_GT(probe->would_be, limit);
  ASSERT_LT(probe->would_be, std::size_t{1} << 21);
  const std::size_t steps = (probe->would_be - limit + 3) / 4;
  const std::size_t key = probe_key - 3 * steps;
  const std::string at_limit = guid + std::string(limit - (probe->would_be - 4 * steps), 'x');

  const Stored before_over = stored();
  const ProgramResult over = add_keys(at_limit + "x", key);
  const std::optional<Refusal> over_refusal = room_refusal(over);
  ASSERT_TRUE(over_refusal) << over.out << over.err;
  EXPECT_EQ(over_refusal->would_be, limit + 1);
  EXPECT_TRUE(stored() == before_over) << "a refused request changed the stored configuration";

  const ProgramResult fits = add_keys(at_limit, key);
  ASSERT_EQ(fits.status, 0) << fits.out << fits.err;
  // The save counter is the only field the save itself moves; it keeps the
  // length of its encoding here.
  const std::string full_file = testing::TempSysroot::read(conf_path());
  EXPECT_EQ(full_file.size(), limit);
  const std::set<std::string> keys_at_limit = sed_guids();
  ASSERT_TRUE(keys_at_limit.contains(at_limit));

  stop_service();
  kvapi::KalvoConfig saved;
  ASSERT_TRUE(saved.ParseFromString(testing::TempSysroot::read(conf_path())));
  std::filesystem::remove(conf_path());
  const ProgramResult restore = ctl({"restore", "config"}, "0\ny\n");
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  kvapi::KalvoConfig restored;
  ASSERT_TRUE(restored.ParseFromString(testing::TempSysroot::read(conf_path()))) << "kalvo.conf does not parse";
  // The stop stored the drives' states too, on the drives as well.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, saved))
      << "restored " << restored.ByteSizeLong() << " bytes of save " << restored.config_epoch() << ", stored "
      << saved.ByteSizeLong() << " of save " << saved.config_epoch();

  start_service();
  EXPECT_EQ(sed_guids(), keys_at_limit);
  EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), 2u);
  // Still full: the smallest further key is refused.
  EXPECT_TRUE(room_refusal(add_keys("nqn.one-more", 1)));
}

// Three drives, two of them members of a group the requests below build.
class RoomEdgeTest : public ConfigLimitTest {
 protected:
  RoomEdgeTest() : ConfigLimitTest(3) {}

  std::size_t file_size() const { return testing::TempSysroot::read(conf_path()).size(); }

  // Makes the configuration `target` bytes (at most the limit) with one
  // filler key: a probe that is refused names the size it would give, and
  // from there every three bytes less of the key are four bytes less of the
  // configuration, every byte of the filler's name one byte.
  void fill_to(std::size_t target) {
    if (filled_) {
      ASSERT_EQ(ctl({"delete", "config", "sed", filler_}).status, 0);
    }
    filled_ = false;
    const std::string guid = "nqn.room-edge";
    const std::size_t room = limit_ - file_size();
    ASSERT_GT(room, 20000u) << "too little room for the filler's lengths to stay put";
    const std::size_t probe_key = (room + 1000) / 4 * 3;
    const std::optional<Refusal> probe = room_refusal(add_keys(guid, probe_key));
    ASSERT_TRUE(probe);
    ASSERT_GT(probe->would_be, target);
    const std::size_t steps = (probe->would_be - target + 3) / 4;
    filler_ = guid + std::string(target - (probe->would_be - 4 * steps), 'x');
    const ProgramResult added = add_keys(filler_, probe_key - 3 * steps);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    filled_ = true;
    ASSERT_EQ(file_size(), target);
  }

  std::size_t limit_ = 0;
  std::string filler_;
  bool filled_ = false;
};

// Every request that adds to the configuration, through the tool, on a
// configuration grown by SED keys to the edge: with a byte less room than it
// adds it is refused and nothing is stored; with its room it is taken. Saves
// of the service's own after it (a member the GPU reports failed) still land.
TEST_F(RoomEdgeTest, EveryGrowingRequestIsRefusedOneByteShortOfItsRoomAndTakenAtIt) {
  start_service();
  create_pds(2);
  const std::string third = free_nvme_nqns().at(0);
  // Keys of one size until one no longer fits; the refusal names the limit.
  for (int i = 0; i < 64 && limit_ == 0; ++i) {
    const ProgramResult answer = add_keys(fmt::format("nqn.room-bulk-{:02}", i), 60000);
    if (const std::optional<Refusal> full = room_refusal(answer)) {
      limit_ = full->limit;
    } else {
      ASSERT_EQ(answer.status, 0) << answer.out << answer.err;
    }
  }
  ASSERT_NE(limit_, 0u) << "the drives took every key";
  if (limit_ - file_size() < 40000) {
    ASSERT_EQ(ctl({"delete", "config", "sed", "nqn.room-bulk-00"}).status, 0);
  }

  const std::vector<std::pair<const char*, std::vector<std::string>>> requests = {
      {"PD create", {"create", "pd", "-q", third}},
      {"DG create", {"create", "dg", "RAID1", "0", "1", "-q"}},
      {"VD create", {"create", "vd", "0", "4MB"}},
      {"hot-spare change", {"edit", "pd", "2", "hotspare", "0"}},
      {"manual check", {"start", "consistency_check", "manual_task"}},
  };
  for (const auto& [what, args] : requests) {
    SCOPED_TRACE(what);
    fill_to(limit_);
    ASSERT_FALSE(HasFatalFailure());
    const std::string full_file = testing::TempSysroot::read(conf_path());
    const std::optional<Refusal> full = room_refusal(ctl(args));
    ASSERT_TRUE(full) << "taken without room";
    ASSERT_GT(full->would_be, limit_);
    EXPECT_EQ(testing::TempSysroot::read(conf_path()), full_file);
    const std::size_t adds = full->would_be - limit_;

    fill_to(limit_ - adds + 1);
    ASSERT_FALSE(HasFatalFailure());
    const json before = all_lists();
    const std::string before_file = testing::TempSysroot::read(conf_path());
    const std::optional<Refusal> short_of_room = room_refusal(ctl(args));
    ASSERT_TRUE(short_of_room) << "taken a byte short of its room";
    EXPECT_EQ(short_of_room->would_be, limit_ + 1);
    EXPECT_EQ(testing::TempSysroot::read(conf_path()), before_file);
    EXPECT_EQ(all_lists(), before);

    fill_to(limit_ - adds);
    ASSERT_FALSE(HasFatalFailure());
    const ProgramResult taken = ctl(args);
    ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
    EXPECT_LE(file_size(), kMetadataAreas[kMetaConfigArea].max_size);
  }
  ASSERT_EQ(ctl_json({"list", "vd"})["Result"].size(), 1u);

  // The service's own save at its stop, of the drives' states, still lands,
  // and the next start has everything.
  kvapi::KalvoConfig stored;
  ASSERT_TRUE(stored.ParseFromString(testing::TempSysroot::read(conf_path())));
  const json lists = all_lists();
  stop_service();
  kvapi::KalvoConfig stopped;
  ASSERT_TRUE(stopped.ParseFromString(testing::TempSysroot::read(conf_path())));
  EXPECT_GT(stopped.config_epoch(), stored.config_epoch()) << "the stop could not store the states";
  EXPECT_LE(file_size(), kMetadataAreas[kMetaConfigArea].max_size);
  start_service();
  EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), 3u);
  EXPECT_EQ(ctl_json({"list", "dg"})["Result"].size(), 1u);
  EXPECT_EQ(ctl_json({"list", "vd"})["Result"].size(), 1u);
}

// A new redundant group is initialised by deallocating its members whole. When
// the save that stores the group does not land (every save fails, or the
// service is killed while the save is held), the restart finds the members as
// they were: good free drives with their copies, ready for the next group.
struct NewGroup {
  const char* mode;
  int members;
};

class NewGroupSaveTest : public E2eTest, public ::testing::WithParamInterface<std::tuple<NewGroup, bool>> {
 protected:
  NewGroupSaveTest() : E2eTest(4, "128M") {}
};

TEST_P(NewGroupSaveTest, MembersStayGoodFreeDrivesWhenTheGroupIsNotStored) {
  const auto& [group, killed_in_save] = GetParam();
  start_service();
  create_pds(group.members);
  const std::string ids = fmt::format("0-{}", group.members - 1);
  const std::vector<std::string> create = {"create", "drive_group", group.mode, ids, "-q"};
  if (killed_in_save) {
    hold_call("MoveFileExA", "kalvo.conf");
    auto answer = std::async(std::launch::async, [&] { return ctl(create); });
    wait_until_held("MoveFileExA", "kalvo.conf");
    kill_service();
    answer.get();
  } else {
    sim({"fault", "add", "MoveFileExA", "--match", "kalvo.conf", "--mode", "fail", "--error", "112", "--count", "-1"});
    const ProgramResult answer = ctl(create);
    EXPECT_NE((answer.out + answer.err).find("could not be stored"), std::string::npos) << answer.out << answer.err;
    kill_service();
  }
  sim({"fault", "clear"});
  start_service();
  auto states = [&] {
    std::vector<std::string> out;
    const json rows = ctl_json({"list", "physical_drive"});
    for (const json& row : rows["Result"]) out.push_back(row["State"]);
    return out;
  };
  EXPECT_EQ(states(), std::vector<std::string>(group.members, "UNCONFIGURED_GOOD"));
  EXPECT_TRUE(ctl_json({"list", "drive_group"})["Result"].empty());
  ctl_ok(create);
  EXPECT_EQ(states(), std::vector<std::string>(group.members, "ONLINE"));
}

INSTANTIATE_TEST_SUITE_P(
    RedundantModes, NewGroupSaveTest,
    ::testing::Combine(::testing::Values(NewGroup{"RAID1", 2}, NewGroup{"RAID5", 3}, NewGroup{"RAID10", 4}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<NewGroup, bool>>& info) {
      return std::string(std::get<0>(info.param).mode) + (std::get<1>(info.param) ? "KilledInSave" : "FailingSave");
    });

}  // namespace
}  // namespace kalvo::e2e
