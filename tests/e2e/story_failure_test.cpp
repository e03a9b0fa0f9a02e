// The administrator's story when drives fail and when the data is checked,
// each chapter on a fresh simulated machine: hot spares take the place of a
// failed and of a removed member and rebuild them; a consistency check runs
// on its schedule settings and by hand, and finds a block changed behind the
// group's back.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "machine/machine.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Whether `text` holds every one of `lines`, in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << line << "\" not found"
                                           << (text.find(line) == std::string::npos ? "" : " after the ones before it")
                                           << " in:\n"
                                           << text;
    }
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

class RecoveryChapterTest : public E2eTest {
 protected:
  explicit RecoveryChapterTest(int nvme = 16, std::string nvme_size = "128M") : E2eTest(nvme, std::move(nvme_size)) {}

  // A RAID 5 of PD0-3 with one virtual drive over it, settled, rebuilding at
  // the low speed (slow enough for its progress to be seen), and PD4 a global
  // hot spare; the virtual drive's disk.
  std::string raid5_of_four_with_a_spare() {
    start_service();
    create_pds(5);
    ctl_ok({"create", "dg", "RAID5", "0-3", "-q"});
    ctl_ok({"create", "vd", "0"});
    wait_until_groups_settle();
    ctl_ok({"edit", "dg", "0", "rebuild_speed", "low"});
    ctl_ok({"edit", "pd", "4", "hotspare", "global"});
    return disk_of_vd(0, 0);
  }

  // Waits until spare `spare` stands in group `dg_id` and follows its rebuild
  // to the end: the spare ONLINE and the group OPTIMAL, its progress seen on
  // the way in list and in describe.
  void follow_rebuild(int spare, int dg_id) {
    wait_for(fmt::format("PD{} to join DG{}", spare, dg_id),
             [&] { return pd(spare)["DgId"] == std::to_string(dg_id); });
    bool listed = false, described = false;
    wait_for(fmt::format("DG{} rebuilt onto PD{}", dg_id, spare), [&] {
      const json p = pd(spare);
      const json g = dg(dg_id);
      if (p["State"] == "REBUILD" && !p["Progress"].get<std::string>().empty()) listed = true;
      const json d = ctl_json({"describe", "pd", std::to_string(spare)})["Result"];
      if (d["State"] == "REBUILD" && !d["Progress"].get<std::string>().empty()) described = true;
      return p["State"] == "ONLINE" && g["State"] == "OPTIMAL";
    }, std::chrono::seconds(90));
    EXPECT_TRUE(listed) << "list pd never showed PD" << spare << "'s rebuild progress";
    EXPECT_TRUE(described) << "describe pd never showed PD" << spare << "'s rebuild progress";
  }
};

// Chapter 2: a global hot spare and one dedicated to the RAID 6 group; a
// RAID 5 member the GPU reports failed and a RAID 6 member pulled out; each
// group degrades, its spare joins and rebuilds, the data stays byte for byte,
// the events tell it in order, and the pulled drive comes back.
TEST_F(RecoveryChapterTest, Chapter2FailureAndHotSpareRebuild) {
  start_service();
  const json nd = ctl_json({"list", "nd"})["Result"];
  ASSERT_GE(nd.size(), 9u);
  create_pds(9);
  ctl_ok({"create", "dg", "RAID5", "0-2", "-q"});
  ctl_ok({"create", "dg", "RAID6", "3-6", "-q"});
  ctl_ok({"create", "vd", "0"});
  ctl_ok({"create", "vd", "1"});
  wait_until_groups_settle();
  // One row at a time: the rebuilds last long enough to be followed.
  ctl_ok({"edit", "dg", "0", "rebuild_speed", "low"});
  ctl_ok({"edit", "dg", "1", "rebuild_speed", "low"});
  ctl_ok({"edit", "pd", "7", "hotspare", "global"});
  ctl_ok({"edit", "pd", "8", "hotspare", "1"});

  std::mt19937_64 rng(25);
  const std::string disks[] = {disk_of_vd(0, 0), disk_of_vd(1, 0)};
  std::string data[2];
  for (int i = 0; i < 2; ++i) {
    data[i] = random_bytes(rng, 2 << 20);
    disk_write(disks[i], 4096, data[i]);
    ASSERT_TRUE(disk_read(disks[i], 4096, data[i].size()) == data[i]) << "VD on DG" << i << " reads back other bytes";
  }

  // The GPU reports PD1 of the RAID 5 group failed: the global spare stands in.
  sim({"gpu-report", "--fail-pd", std::to_string(instance_of(1))});
  follow_rebuild(7, 0);
  sim({"gpu-report", "--clear"});
  const json failed = pd(1);
  EXPECT_EQ(failed["DgId"], "N/A") << failed.dump();
  EXPECT_EQ(failed["State"], "UNCONFIGURED_BAD") << failed.dump();

  // PD4 of the RAID 6 group is pulled out: its dedicated spare stands in.
  const std::string pulled = controller_of(4).bdf;
  sim({"remove-nvme", pulled, "--wait", "30"});
  follow_rebuild(8, 1);

  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(disk_read(disks[i], 4096, data[i].size()) == data[i]) << "VD on DG" << i << " lost bytes in the rebuild";
  for (int member : {0, 2, 7}) EXPECT_EQ(pd(member)["DgId"], "0") << member;
  for (int member : {3, 5, 6, 8}) EXPECT_EQ(pd(member)["DgId"], "1") << member;

  const std::string events = list_all_events().out;
  EXPECT_TRUE(in_order(events, {
                                   "Physical Drive 1 state has transitioned from online to failed.",
                                   "Drive Group 0 state has transitioned from optimal to degraded.",
                                   "Physical Drive 7 state has transitioned from hotspare to rebuild.",
                                   "Drive Group 0 state has transitioned from degraded to recovery.",
                                   "Physical Drive 7 state has transitioned from rebuild to online.",
                                   "Drive Group 0 state has transitioned from recovery to optimal.",
                                   "Physical Drive 4 state has transitioned from online to missing.",
                                   "Physical Drive 4 has been hot-removed.",
                                   "Drive Group 1 state has transitioned from optimal to partially degraded.",
                                   "Physical Drive 8 state has transitioned from hotspare to rebuild.",
                                   "Drive Group 1 state has transitioned from partially degraded to recovery.",
                                   "Physical Drive 8 state has transitioned from rebuild to online.",
                                   "Drive Group 1 state has transitioned from recovery to optimal.",
                               }));
  EXPECT_NE(events.find("[CRITICAL] Physical Drive 1 state has transitioned from online to failed."), std::string::npos);

  // The pulled drive comes back: a free drive again, its place taken.
  sim({"insert-nvme", pulled, "--wait", "30"});
  wait_for("PD4 back", [&] { return pd(4)["State"] == "UNCONFIGURED_GOOD"; });
  EXPECT_EQ(pd(4)["DgId"], "N/A");
  EXPECT_NE(list_all_events().out.find("Physical Drive 4 has been hot-plugged."), std::string::npos);
  const json dg1 = ctl_json({"describe", "dg", "1"})["Result"];
  EXPECT_EQ(dg1["PdIds"], json::parse("[3, 8, 5, 6]")) << "the spare stands in the pulled drive's place";
  EXPECT_EQ(dg1["State"], "OPTIMAL");
}

// A member the rebuild reads from has one unreadable block: the rebuild goes
// on past that row, the member stays, and the drive reads back every byte
// written except the two blocks of that row that nothing can recover, whose
// reads fail. The service log names the member, the LBA and the media error.
TEST_F(RecoveryChapterTest, AMediaErrorDuringARebuildCostsOneRow) {
  const std::string disk = raid5_of_four_with_a_spare();
  std::mt19937_64 rng(27);
  constexpr std::uint64_t kBytes = 2 << 20, kChunk = 64 << 10;
  const std::string data = random_bytes(rng, kBytes);
  disk_write(disk, 0, data);

  // Row 20 of PD0 (512-byte blocks) cannot be read; there both PD0 and the
  // failing PD1 hold data.
  sim({"fault", "add", "nvme_media_error", "--match", controller_of(0).bdf, "--count", "-1", "--lba", "160", "--lbas",
       "8"});
  sim({"gpu-report", "--fail-pd", std::to_string(instance_of(1))});
  follow_rebuild(4, 0);
  sim({"gpu-report", "--clear"});
  EXPECT_EQ(pd(0)["State"], "ONLINE") << "one bad block does not fail the drive";
  EXPECT_EQ(dg(0)["State"], "OPTIMAL");

  std::vector<std::uint64_t> unreadable;  // 4 KiB blocks of the drive
  for (std::uint64_t chunk = 0; chunk < kBytes; chunk += kChunk) {
    const ProgramResult whole = sim({"disk-read", disk, std::to_string(chunk), std::to_string(kChunk)}, true);
    if (whole.status == 0) {
      EXPECT_TRUE(whole.out == data.substr(chunk, kChunk)) << "bytes " << chunk << "+" << kChunk;
      continue;
    }
    for (std::uint64_t at = chunk; at < chunk + kChunk; at += 4096) {
      const ProgramResult block = sim({"disk-read", disk, std::to_string(at), "4096"}, true);
      if (block.status != 0) {
        unreadable.push_back(at / 4096);
        continue;
      }
      EXPECT_TRUE(block.out == data.substr(at, 4096)) << "block " << at / 4096;
    }
  }
  ASSERT_EQ(unreadable.size(), 2u) << "the lost blocks are the two of one row";
  EXPECT_EQ(unreadable[1], unreadable[0] + 1);

  std::ifstream log(sysroot_.path() / "C/Program Files/Morvane/logs/kalvo_server.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("media error on read at LBA 160"), std::string::npos);
  EXPECT_NE(text.find("block at LBA 160 lost, reads of it fail with a media error"), std::string::npos);
}

// Five small drives: a RAID 5 of four and a hot spare.
class LostBlockTest : public RecoveryChapterTest {
 protected:
  LostBlockTest() : RecoveryChapterTest(5, "128M") {}

  // Reads 4 KiB block `block` of the disk: its bytes, or the error the tool names.
  ProgramResult read_block(const std::string& disk, std::uint64_t block) {
    return sim({"disk-read", disk, std::to_string(block * 4096), "4096"}, true);
  }
  // The lost blocks fail with ERROR_CRC (23); every other block written reads back.
  void expect_lost(const std::string& disk, const std::string& data, const std::vector<std::uint64_t>& lost) {
    for (std::uint64_t block : lost) {
      const ProgramResult r = read_block(disk, block);
      EXPECT_NE(r.status, 0) << "block " << block;
      EXPECT_NE(r.err.find("failed: error 23"), std::string::npos) << "block " << block << ": " << r.err;
    }
    std::uint64_t from = 0;
    for (std::uint64_t block : lost) {
      if (block > from) {
        EXPECT_TRUE(disk_read(disk, from * 4096, (block - from) * 4096) == data.substr(from * 4096, (block - from) * 4096))
            << "blocks " << from << "-" << block - 1;
      }
      from = block + 1;
    }
    EXPECT_TRUE(disk_read(disk, from * 4096, data.size() - from * 4096) == data.substr(from * 4096)) << "blocks from " << from;
  }
  std::string image_block(int pd_id, std::uint64_t row) {
    std::ifstream image(machine::image_path(controller_of(pd_id).namespaces.at(0).image), std::ios::binary);
    image.seekg(static_cast<std::streamoff>(row * 4096));
    std::string bytes(4096, '\0');
    image.read(bytes.data(), 4096);
    return bytes;
  }
  void one_bad_read_on_pd0(std::uint64_t row) {
    sim({"fault", "add", "nvme_media_error", "--match", controller_of(0).bdf, "--count", "1", "--lba",
         std::to_string(row * 8), "--lbas", "8"});
  }
  // PD1 fails and the spare PD4 is rebuilt in its place while PD0 cannot
  // read its block of `row` once: the row's blocks on PD0 and PD4 are lost.
  void rebuild_pd1_while_pd0_cannot_read(std::uint64_t row) {
    one_bad_read_on_pd0(row);
    sim({"gpu-report", "--fail-pd", std::to_string(instance_of(1))});
    follow_rebuild(4, 0);
    sim({"gpu-report", "--clear"});
  }
};

// A block a rebuild could not recover stays lost across a clean restart of the
// service and across a kill -9: its reads fail with ERROR_CRC (23) before and
// after, one more bad read of the surviving block brings no wrong bytes back
// and leaves that block as it is, a consistency check with auto_fix leaves it
// lost, and writing the row makes it readable again.
TEST_F(LostBlockTest, ABlockARebuildLostStaysLostAcrossRestarts) {
  std::string disk = raid5_of_four_with_a_spare();
  std::mt19937_64 rng(28);
  std::string data = random_bytes(rng, 1 << 20);
  disk_write(disk, 0, data);

  // Row 20 of the four members (PD0 has 512-byte blocks: LBA 160). By the
  // left-symmetric rule its parity lies on member 3 - 20 % 4 = 3 and data
  // column c on member c, so the group's blocks 60 (PD0) and 61 (PD1) are
  // lost when PD1 is rebuilt while PD0 cannot read its block; the drive
  // starts after the group's first stripe row, 3 blocks.
  constexpr std::uint64_t kRow = 20;
  const std::vector<std::uint64_t> lost{kRow * 3 - 3, kRow * 3 - 2};
  rebuild_pd1_while_pd0_cannot_read(kRow);
  EXPECT_EQ(pd(0)["State"], "ONLINE");
  // The loss is told when it happens: an event naming the group's block, and
  // an error line of the service log naming the drive's.
  wait_for("the loss's events", [&] {
    const std::string events = list_all_events().out;
    return events.find("Inconsistency detected in Drive Group 0 at: Drive Group block range: 60~61.") != std::string::npos;
  });
  {
    std::ifstream log(sysroot_.path() / "C/Program Files/Morvane/logs/kalvo_server.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    for (const char* line : {"[error] DG0: blocks 60-61 lost: VD0 blocks 57-58 reads fail until they are written again",
                             "[error] DG0 member 0 (PD0): blocks at LBA 160-167 lost"})
      EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  const std::string pd0_block = image_block(0, kRow);
  EXPECT_TRUE(pd0_block == data.substr(lost[0] * 4096, 4096)) << "PD0's own block is intact on its medium";
  expect_lost(disk, data, lost);

  struct Restart {
    const char* what;
    bool kill;
  };
  for (const Restart& restart : {Restart{"a clean restart", false}, Restart{"kill -9", true}}) {
    SCOPED_TRACE(restart.what);
    if (restart.kill) {
      kill_service();
    } else {
      stop_service();
    }
    start_service();
    wait_until_groups_settle();
    disk = disk_of_vd(0, 0);
    one_bad_read_on_pd0(kRow);
    expect_lost(disk, data, lost);
    sim({"fault", "clear"});
    expect_lost(disk, data, lost);
    EXPECT_TRUE(image_block(0, kRow) == pd0_block) << "PD0's block was written over";
  }

  ctl_ok({"set", "cc", "policy", "auto_fix"});
  ctl_ok({"start", "cc", "manual_task", "0"});
  json task;
  wait_for("the check to end", [&] {
    task = ctl_json({"describe", "cc"})["Result"]["CurrentTask"];
    const json subs = task["SubTasks"];
    return subs.is_array() && subs.size() == 1 && subs[0]["EndEpoch"] > 0;
  });
  EXPECT_EQ(task["SubTasks"][0]["CurPos"], task["SubTasks"][0]["EndPos"]) << "checked past the lost row: " << task.dump();
  EXPECT_EQ(list_all_events().out.find("inconsistency fixed"), std::string::npos) << "nothing was fixed over the lost blocks";
  expect_lost(disk, data, lost);

  // Written whole, the row reads again.
  const std::string row = random_bytes(rng, 3 * 4096);
  disk_write(disk, lost[0] * 4096, row);
  data.replace(lost[0] * 4096, row.size(), row);
  expect_lost(disk, data, {});
}

// Five drives large enough that a check at the low speed outlasts several
// of the service's one-second progress readings, so that describe cc shows
// it under way on any machine (on 128 MiB drives the RAID 5 check ended
// between two readings about every other run).
class CheckChapterTest : public RecoveryChapterTest {
 protected:
  CheckChapterTest() : RecoveryChapterTest(5, "512M") {}
};

// Chapter 3: the check's schedule and policy set; a manual task over both
// groups, followed in describe cc to its end; a member block changed behind
// the RAID 5 group's back is found and repaired, with its event.
TEST_F(CheckChapterTest, Chapter3ConsistencyCheck) {
  start_service();
  create_pds(5);
  ctl_ok({"create", "dg", "RAID5", "0-2", "-q"});
  ctl_ok({"create", "dg", "RAID1", "3", "4", "-q"});
  ctl_ok({"create", "vd", "0"});
  ctl_ok({"create", "vd", "1"});
  wait_until_groups_settle();
  // One row at a time: the check lasts long enough to be followed.
  ctl_ok({"edit", "dg", "0", "rebuild_speed", "low"});
  ctl_ok({"edit", "dg", "1", "rebuild_speed", "low"});

  ctl_ok({"set", "cc", "schedule_mode", "weekly", "2030/01/06", "3"});
  ctl_ok({"set", "cc", "policy", "auto_fix"});
  const ProgramResult settings = ctl_ok({"describe", "cc"});
  EXPECT_NE(settings.out.find("Schedule Mode:      weekly\n"), std::string::npos) << settings.out;
  EXPECT_NE(settings.out.find("Schedule Base:      2030-01-06 03:00:00 "), std::string::npos) << settings.out;
  EXPECT_NE(settings.out.find("Policy:             auto_fix\n"), std::string::npos) << settings.out;
  const json cc = ctl_json({"describe", "cc"})["Result"];
  EXPECT_EQ(cc["ScheduleMode"], "weekly");
  EXPECT_EQ(cc["Policy"], "auto_fix");
  EXPECT_GT(cc["ScheduleBaseTime"].get<std::int64_t>(), 0);
  EXPECT_EQ(cc["NextScheduleTime"], cc["ScheduleBaseTime"]) << "the first check is due at the base time";
  EXPECT_EQ(cc["CurrentTask"]["Running"], false);

  // One block of PD1 changed on the drive itself: row 256 of the RAID 5
  // group, whose data blocks are the group's blocks 512 and 513.
  {
    std::fstream image(machine::image_path(controller_of(1).namespaces.at(0).image),
                       std::ios::binary | std::ios::in | std::ios::out);
    image.seekp(1 << 20);
    image.write(std::string(4096, '\x5a').data(), 4096);
    ASSERT_TRUE(image.good());
  }

  ctl_ok({"start", "cc", "manual_task", "0", "1"});
  bool followed_in_json = false, followed_in_text = false;
  json task;
  // The check of both groups takes tens of seconds, longer on a busy
  // machine: the wait fails only once the check stops moving.
  wait_while_moving(
      "the manual check to end",
      [&] {
        task = ctl_json({"describe", "cc"})["Result"]["CurrentTask"];
        const json subs = task["SubTasks"];
        if (!subs.is_array() || subs.size() != 2) return false;
        for (const json& sub : subs)
          if (sub["StartedEpoch"] > 0 && sub["EndEpoch"] == 0 && sub["CurPos"] > 0) followed_in_json = true;
        if (ctl_ok({"describe", "cc"}).out.find("Checking (progress: ") != std::string::npos) followed_in_text = true;
        return subs[0]["EndEpoch"] > 0 && subs[1]["EndEpoch"] > 0;
      },
      [&] {
        std::string at;
        if (task["SubTasks"].is_array())
          for (const json& sub : task["SubTasks"])
            at += fmt::format("{}/{} ", sub.value("CurPos", json(0)).dump(), sub.value("EndEpoch", json(0)).dump());
        return at;
      });
  EXPECT_TRUE(followed_in_json) << "describe cc never showed a group being checked";
  EXPECT_TRUE(followed_in_text) << "describe cc never printed a check's progress";
  for (const json& sub : task["SubTasks"]) {
    EXPECT_FALSE(sub["Aborted"].get<bool>()) << sub.dump();
    EXPECT_GT(sub["CurPos"], 0) << sub.dump();
    EXPECT_EQ(sub["CurPos"], sub["EndPos"]) << "checked through to the end: " << sub.dump();
  }
  EXPECT_TRUE(in_order(list_all_events().out, {
                                                  "DG0 CC has started.",
                                                  "DG0 inconsistency fixed at block 512~513: VD0 block 510~511",
                                                  "DG0 CC has completed.",
                                                  "DG1 CC has started.",
                                                  "DG1 CC has completed.",
                                              }));
  for (int id : {0, 1}) EXPECT_EQ(dg(id)["State"], "OPTIMAL") << id;
}

}  // namespace
}  // namespace kalvo::e2e
