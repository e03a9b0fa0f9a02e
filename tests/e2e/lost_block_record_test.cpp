// A lost block stays lost where a restart finds it, whatever the drives
// offer: a member without Write Uncorrectable (ONCS bit 1 clear) cannot mark
// it unreadable, so the group's stored record is what keeps it. Each case
// runs on a fresh simulated machine whose virtual drive holds its own block
// number in every 4 KiB block, checked block by block through the disk path,
// and the members' images read directly at the positions the layout gives.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "machine/machine.h"
#include "program_run.h"
#include "raid_rules.h"

// A named namespace: the test programs build several sources as one unit.
namespace kalvo::e2e::lost_record {

using nlohmann::json;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint16_t kOncsWithoutWriteUncorrectable = 0x5d;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class LostRecordTest : public E2eTest {
 protected:
  explicit LostRecordTest(int nvme = 5) : E2eTest(nvme, "128M") {}

  // Before the service starts: controller `index` offers no Write Uncorrectable.
  void without_write_uncorrectable(int index) {
    machine::Machine m = machine::load_machine();
    m.nvme.at(static_cast<std::size_t>(index)).oncs = kOncsWithoutWriteUncorrectable;
    machine::save_machine(m);
    unmarkable_ = index;
  }
  void expect_unmarkable_controller(int pd_id) {
    ASSERT_EQ(controller_of(pd_id).oncs, kOncsWithoutWriteUncorrectable) << "PD" << pd_id << " is the controller";
  }

  // Starts the service and makes a drive group of `raid` over `members` of
  // the first `pds` drives, its one virtual drive, and PD `spare` a global
  // hot spare (none when -1); the virtual drive's disk.
  std::string start_with_group(int pds, const std::string& raid, const std::string& members, int spare) {
    start_service();
    create_pds(pds);
    ctl_ok({"create", "dg", raid, members, "-q"});
    ctl_ok({"create", "vd", "0"});
    wait_until_groups_settle();
    if (spare >= 0) ctl_ok({"edit", "pd", std::to_string(spare), "hotspare", "global"});
    return disk_of_vd(0, 0);
  }
  void rebuild_onto(int spare, int failed) { rebuild_onto(std::vector<int>{spare}, std::vector<int>{failed}); }
  // The GPU reports the members `failed` failed at once; the spares stand in
  // for them and are rebuilt.
  void rebuild_onto(const std::vector<int>& spares, const std::vector<int>& failed) {
    std::vector<std::string> report{"gpu-report"};
    for (int f : failed) {
      report.push_back("--fail-pd");
      report.push_back(std::to_string(instance_of(f)));
    }
    sim(report);
    wait_for(fmt::format("PD{} rebuilt into DG0", fmt::join(spares, ", ")), [&] {
      for (int spare : spares)
        if (pd(spare)["DgId"] != "0" || pd(spare)["State"] != "ONLINE") return false;
      return dg(0)["State"] == "OPTIMAL";
    }, std::chrono::seconds(120));
    sim({"gpu-report", "--clear"});
  }
  // A media error on the member's block of `row` (4 KiB rows), for `count`
  // commands: a rebuild may read a block twice (in a run of rows, then the
  // row alone), a write may be sent twice the same way.
  void media_error(int pd_id, std::uint64_t row, int count = 1) {
    const machine::NvmeController c = controller_of(pd_id);
    const std::uint64_t per_row = kBlock / c.namespaces.at(0).lba_size;
    sim({"fault", "add", "nvme_media_error", "--match", c.bdf, "--count", std::to_string(count), "--lba",
         std::to_string(row * per_row), "--lbas", std::to_string(per_row)});
  }
  // Whether the member's medium has a block of `row` marked unreadable
  // (Write Uncorrectable), as its controller keeps the marks beside the image.
  bool marked(int pd_id, std::uint64_t row) {
    const machine::NvmeController c = controller_of(pd_id);
    const std::uint64_t per_row = kBlock / c.namespaces.at(0).lba_size;
    std::ifstream marks(machine::image_path(c.namespaces.at(0).image).string() + ".uncorrectable");
    std::uint64_t first = 0, count = 0;
    while (marks >> first >> count)
      if (first < (row + 1) * per_row && row * per_row < first + count) return true;
    return false;
  }
  // The group's members, in member order.
  std::vector<int> members_of(int dg_id) {
    const json described = ctl_json({"describe", "dg", std::to_string(dg_id)});
    std::vector<int> out;
    for (const json& id : described["Result"]["PdIds"]) out.push_back(id.get<int>());
    return out;
  }
  std::string image_block(int pd_id, std::uint64_t row) {
    std::ifstream image(machine::image_path(controller_of(pd_id).namespaces.at(0).image), std::ios::binary);
    image.seekg(static_cast<std::streamoff>(row * kBlock));
    std::string bytes(kBlock, '\0');
    image.read(bytes.data(), kBlock);
    return bytes;
  }
  std::string server_log() {
    std::ifstream log(sysroot_.path() / "C/Program Files/Morvane/logs/kalvo_server.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  }
  ProgramResult read_block(const std::string& disk, std::uint64_t block) {
    return sim({"disk-read", disk, std::to_string(block * kBlock), std::to_string(kBlock)}, true);
  }
  // Every block of `data` (the drive's blocks from 0) reads back as written,
  // but those of `lost`, which fail with ERROR_CRC (23): the runs between
  // them in one read each, each lost block alone.
  void expect_blocks(const std::string& disk, const std::string& data, const std::set<std::uint64_t>& lost) {
    auto expect_run = [&](std::uint64_t from, std::uint64_t to) {
      if (from >= to) return;
      const ProgramResult r =
          sim({"disk-read", disk, std::to_string(from * kBlock), std::to_string((to - from) * kBlock)}, true);
      ASSERT_EQ(r.status, 0) << "blocks " << from << "-" << to - 1 << ": " << r.err;
      for (std::uint64_t b = from; b < to; ++b)
        ASSERT_TRUE(r.out.compare((b - from) * kBlock, kBlock, data, b * kBlock, kBlock) == 0) << "block " << b;
    };
    std::uint64_t from = 0;
    for (std::uint64_t block : lost) {
      expect_run(from, block);
      if (::testing::Test::HasFatalFailure()) return;
      const ProgramResult r = read_block(disk, block);
      EXPECT_NE(r.err.find("failed: error 23"), std::string::npos) << "block " << block << ": " << r.err;
      from = block + 1;
    }
    expect_run(from, data.size() / kBlock);
  }
  // A clean restart, then a kill -9 and a start, each followed by `check`.
  void across_restarts(const std::function<void(const char*)>& check) {
    for (const bool kill : {false, true}) {
      const char* what = kill ? "after kill -9" : "after a clean restart";
      SCOPED_TRACE(what);
      if (kill) {
        kill_service();
      } else {
        stop_service();
      }
      start_service();
      wait_until_groups_settle();
      check(what);
      if (HasFatalFailure()) return;
    }
  }

  int unmarkable_ = -1;
};

// RAID 5 of PD0-3 with PD4 a hot spare: PD1 fails, and PD0 cannot read its
// block of row 20 while PD4 is rebuilt, so the row's blocks on PD0 and on the
// new member are lost: VD blocks 57 and 58 (group blocks 60 and 61; the drive
// starts after the skipped first stripe row of 3 blocks). Whichever member
// cannot mark its lost block, both stay lost across a clean restart and a
// kill -9, no member is failed, and PD0's intact block is never written over.
// The loss is stored as one event, once, however often its row is met again.

class Raid5LostRecordTest : public LostRecordTest {
 protected:
  void run(int without_mark) {
    constexpr std::uint64_t kRow = 20;
    const std::set<std::uint64_t> lost{57, 58};
    without_write_uncorrectable(without_mark);
    std::string disk = start_with_group(5, "RAID5", "0-3", 4);
    expect_unmarkable_controller(without_mark);
    const std::string data = numbered_blocks(0, 128);
    disk_write(disk, 0, data);

    media_error(0, kRow, 2);
    rebuild_onto(4, 1);
    sim({"fault", "clear"});
    const std::string range = "Inconsistency detected in Drive Group 0 at: Drive Group block range: 60~61.";
    wait_for("the loss's event", [&] { return list_all_events().out.find(range) != std::string::npos; });
    const std::string unmarked = fmt::format("(PD{}): the lost ", without_mark);
    EXPECT_TRUE(server_log().find(unmarked) != std::string::npos &&
                server_log().find("could not be marked on the drive; the group's record keeps") != std::string::npos)
        << "the mark that could not be set is an error line";
    const std::string pd0_block = image_block(0, kRow);
    EXPECT_TRUE(pd0_block == data.substr(57 * kBlock, kBlock)) << "PD0's own block is intact on its medium";
    expect_blocks(disk, data, lost);

    across_restarts([&](const char*) {
      disk = disk_of_vd(0, 0);
      media_error(0, kRow);  // one more bad read of the surviving block
      expect_blocks(disk, data, lost);
      sim({"fault", "clear"});
      expect_blocks(disk, data, lost);
      EXPECT_TRUE(image_block(0, kRow) == pd0_block) << "PD0's block was written over";
      for (int p : {0, 2, 3, 4}) EXPECT_EQ(pd(p)["State"], "ONLINE") << "PD" << p;
    });

    // A fixing check over the row stores nothing again.
    ctl_ok({"set", "cc", "policy", "auto_fix"});
    ctl_ok({"start", "cc", "manual_task", "0"});
    wait_for("the check to end", [&] {
      const json subs = ctl_json({"describe", "cc"})["Result"]["CurrentTask"]["SubTasks"];
      return subs.is_array() && subs.size() == 1 && subs[0]["EndEpoch"] > 0;
    });
    expect_blocks(disk, data, lost);
    EXPECT_EQ(count_of(list_all_events().out, "Inconsistency detected in Drive Group 0"), 1u)
        << "one loss, one event, across the rebuild, two restarts and a check:\n"
        << list_all_events().out;

    // Written again, the row is whole.
    const std::string fresh = numbered_blocks(57, 2, 5000);
    disk_write(disk, 57 * kBlock, fresh);
    std::string now = data;
    now.replace(57 * kBlock, fresh.size(), fresh);
    expect_blocks(disk, now, {});
  }
};

TEST_F(Raid5LostRecordTest, TheRebuildTargetWithoutWriteUncorrectable) { run(4); }
TEST_F(Raid5LostRecordTest, TheLastSourceWithoutWriteUncorrectable) { run(0); }

// An OPTIMAL RAID 5 of PD0-3 whose PD1 offers no Write Uncorrectable: a write
// fault on PD1's block of row 100 during a whole-row write of VD blocks
// 297-299 is answered success (the block is recovered from the row), and the
// acknowledged bytes read back across a clean restart and a kill -9.
TEST_F(LostRecordTest, AnAcknowledgedWriteWhoseMemberWriteFailedStaysWritten) {
  constexpr std::uint64_t kRow = 100;
  without_write_uncorrectable(1);
  std::string disk = start_with_group(4, "RAID5", "0-3", -1);
  expect_unmarkable_controller(1);
  std::string data = numbered_blocks(0, 320);
  disk_write(disk, 0, data);
  // Row 100's parity lies on member 3 - 100 % 4 = 3; PD1 holds its column 1,
  // group block 301: VD block 298.
  media_error(1, kRow, 2);
  const std::string fresh = numbered_blocks(297, 3, 7000);
  disk_write(disk, 297 * kBlock, fresh);
  data.replace(297 * kBlock, fresh.size(), fresh);
  wait_for("the unmarked block's error line", [&] {
    return server_log().find("DG0 member 1 (PD1): the lost ") != std::string::npos;
  });
  sim({"fault", "clear"});
  expect_blocks(disk, data, {});
  across_restarts([&](const char*) {
    disk = disk_of_vd(0, 0);
    expect_blocks(disk, data, {});
    for (int p = 0; p < 4; ++p) EXPECT_EQ(pd(p)["State"], "ONLINE") << "PD" << p;
  });
  EXPECT_TRUE(image_block(1, kRow) == fresh.substr(kBlock, kBlock)) << "PD1's block was mended with the written bytes";
}

// A write is answered only once the block it could not land is known stale
// where a restart finds it. The faulted member offers no Write Uncorrectable:
// on RAID 5 the block it failed to take is a loss only the engine's table
// knows until the service stores the group's record; on RAID 1 the copy is
// stale and its member failed, which the service must store. The store is
// held (its rename of kalvo.conf waits) while one write meets a write fault
// on that member: the write must not be answered then. Once the store goes
// on and the write is answered, the service is killed at once; after the
// restart no block reads the bytes from before the write, and the other
// members' blocks of the row hold the acknowledged ones.
struct HeldRecordCase {
  const char* name;
  const char* raid;
  const char* members;
  int pds;
  std::uint64_t row;          // the member block's row (4 KiB rows)
  std::uint64_t first, count;  // the VD blocks written
  std::uint64_t member_block;  // the VD block the faulted member holds in that row
  int faulted;                 // the member whose write fails, without Write Uncorrectable
  bool fails_member;           // a mirror's stale copy costs its member
};

class HeldRecordTest : public LostRecordTest, public ::testing::WithParamInterface<HeldRecordCase> {
 protected:
  HeldRecordTest() : LostRecordTest(GetParam().pds) {}
};

TEST_P(HeldRecordTest, AWriteIsAnsweredOnlyOnceTheBlockItLeftStaleIsStored) {
  const HeldRecordCase& c = GetParam();
  without_write_uncorrectable(c.faulted);
  const std::string disk = start_with_group(c.pds, c.raid, c.members, -1);
  expect_unmarkable_controller(c.faulted);
  std::string data = numbered_blocks(0, 320);
  disk_write(disk, 0, data);
  const std::string fresh = numbered_blocks(c.first, c.count, 7000);

  hold_call("MoveFileExA", "kalvo.conf");
  media_error(c.faulted, c.row, 2);
  auto written = std::async(std::launch::async, [&] {
    testing::ProgramOptions options;
    options.env = {kTimeScale};
    options.input = fresh;
    return testing::run_program(
        {testing::build_path("tools/kalvo-sim/kalvo-sim"), "disk-write", disk, std::to_string(c.first * kBlock)},
        options);
  });
  const auto answered = [&] { return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  wait_for("the write's answer, or the store of the record its completion waits for", [&] {
    return answered() || server_log().find("A completion waits until the record of lost-block table version") !=
                             std::string::npos;
  });
  if (!answered()) {
    wait_until_held("MoveFileExA", "kalvo.conf");
    EXPECT_FALSE(answered()) << "the write was answered while the record of its stale block was not stored";
    sim({"fault", "remove", "MoveFileExA", "--match", "kalvo.conf"});
  } else {
    ADD_FAILURE() << "the write was answered before the record of its stale block was stored";
  }
  const ProgramResult w = written.get();
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  kill_service();
  data.replace(c.first * kBlock, fresh.size(), fresh);

  sim({"fault", "clear"});
  start_service();
  if (c.fails_member) {
    wait_for("the mirror back without its stale copy", [&] { return dg(0)["State"] == "DEGRADED"; });
  } else {
    wait_until_groups_settle();
  }
  // The member block the write could not land may have been mended since
  // (read back and written from the row), or be lost (23): a restart after
  // a kill -9 trusts no parity the resynchronisation has not made again, and
  // a block that had only parity to be made from is then unknown. It never
  // reads the bytes from before the write.
  {
    const ProgramResult r = read_block(disk_of_vd(0, 0), c.member_block);
    if (r.status == 0) {
      EXPECT_TRUE(r.out == data.substr(c.member_block * kBlock, kBlock)) << "VD block " << c.member_block;
      expect_blocks(disk_of_vd(0, 0), data, {});
    } else {
      EXPECT_NE(r.err.find("failed: error 23"), std::string::npos) << r.err;
      expect_blocks(disk_of_vd(0, 0), data, {c.member_block});
    }
  }
  // Each member's block of the row as the layout puts it: RAID 1 copies
  // VD block b + 1 to both; RAID 5 puts parity on member 3 - row % 4 and
  // data column k (VD block row * 3 + k - 3) on the k-th member after it.
  const std::string& raid = c.raid;
  for (int p = 0; p < c.pds; ++p) {
    if (p == c.faulted) continue;  // its block is stale (listed lost, or its member failed), or mended since
    std::string want;
    if (raid == "RAID1") {
      want = data.substr((c.row - 1) * kBlock, kBlock);
    } else {
      const int parity = 3 - static_cast<int>(c.row % 4);
      if (p == parity) {
        want.assign(kBlock, '\0');
        for (std::uint64_t k = 0; k < 3; ++k)
          for (std::uint64_t i = 0; i < kBlock; ++i) want[i] ^= data[(c.row * 3 + k - 3) * kBlock + i];
      } else {
        const std::uint64_t k = static_cast<std::uint64_t>((p - parity + 3) % 4);
        want = data.substr((c.row * 3 + k - 3) * kBlock, kBlock);
      }
    }
    EXPECT_TRUE(image_block(p, c.row) == want) << "PD" << p << "'s block of row " << c.row;
  }
  for (int p = 0; p < c.pds; ++p) {
    if (p != c.faulted || !c.fails_member) {
      EXPECT_EQ(pd(p)["State"], "ONLINE") << "PD" << p;
    }
  }
  if (c.fails_member) {
    EXPECT_NE(pd(c.faulted)["State"], "ONLINE") << "the stale copy's member stays failed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, HeldRecordTest,
    ::testing::Values(HeldRecordCase{"Raid5Of4", "RAID5", "0-3", 4, 100, 297, 3, 298, 1, false},
                      HeldRecordCase{"Raid1Of2TheFirstCopy", "RAID1", "0-1", 2, 101, 100, 1, 100, 0, true},
                      HeldRecordCase{"Raid1Of2TheSecondCopy", "RAID1", "0-1", 2, 101, 100, 1, 100, 1, true}),
    [](const ::testing::TestParamInfo<HeldRecordCase>& info) { return std::string(info.param.name); });

// RAID 1 of PD0-1 with PD2 a hot spare: PD1 fails and PD0 cannot read the
// block of VD block 100 (group block 101: the drive starts after the skipped
// first row) while PD2 is rebuilt. Whichever of PD0 and PD2 cannot mark its
// copy, neither is failed: the group ends OPTIMAL with the spare rebuilt, and
// only that block fails its reads, across a clean restart and a kill -9.
class Raid1LostRecordTest : public LostRecordTest {
 protected:
  Raid1LostRecordTest() : LostRecordTest(3) {}
  void run(int without_mark) {
    constexpr std::uint64_t kRow = 101;
    without_write_uncorrectable(without_mark);
    std::string disk = start_with_group(3, "RAID1", "0-1", 2);
    expect_unmarkable_controller(without_mark);
    const std::string data = numbered_blocks(0, 200);
    disk_write(disk, 0, data);
    media_error(0, kRow, 2);
    rebuild_onto(2, 1);
    const std::string pd0_block = image_block(0, kRow);
    expect_blocks(disk, data, {100});
    across_restarts([&](const char*) {
      disk = disk_of_vd(0, 0);
      expect_blocks(disk, data, {100});
      EXPECT_EQ(pd(0)["State"], "ONLINE");
      EXPECT_EQ(pd(2)["State"], "ONLINE");
      EXPECT_EQ(dg(0)["State"], "OPTIMAL");
      EXPECT_TRUE(image_block(0, kRow) == pd0_block) << "PD0's block was written over";
    });
    const std::string fresh = numbered_blocks(100, 1, 9000);
    disk_write(disk, 100 * kBlock, fresh);
    std::string now = data;
    now.replace(100 * kBlock, kBlock, fresh);
    expect_blocks(disk, now, {});
  }
};

TEST_F(Raid1LostRecordTest, TheLastSourceWithoutWriteUncorrectable) { run(0); }
TEST_F(Raid1LostRecordTest, TheSpareWithoutWriteUncorrectable) { run(2); }

// A row a rebuild lost beyond its parity takes each of its blocks written
// alone, as an administrator restores one block from a backup. The members
// holding the row's first data columns fail together and are rebuilt onto
// spares (one on RAID 5, two on RAID 6) while the member of the next column
// cannot read its block of the row: those columns are lost, the last one
// stays readable. The readable block is written first, then each lost one;
// every write lands and reads back, the blocks still lost keep failing with
// ERROR_CRC (23), also after a clean restart, and the row's parity stays
// marked unreadable on its members (no write could make it while a column
// was unknown) until the last lost block is written, when the row is whole:
// on the members' images each data block where the layout puts it, with its
// P (and Q).
struct LostRowCase {
  const char* name;
  RaidRules rules;
  std::uint32_t rebuilt;  // data columns of the row on the failed members
};

void PrintTo(const LostRowCase& c, std::ostream* out) { *out << c.name; }

class LostRowTest : public LostRecordTest, public ::testing::WithParamInterface<LostRowCase> {
 protected:
  LostRowTest() : LostRecordTest(static_cast<int>(GetParam().rules.n + GetParam().rebuilt)) {}
};

TEST_P(LostRowTest, EachBlockOfTheRowIsWrittenAlone) {
  const RaidRules& rules = GetParam().rules;
  const std::uint32_t rebuilt = GetParam().rebuilt;
  const std::uint32_t d = rules.data_columns();
  constexpr std::uint64_t kRow = 20;
  // The drive starts after the group's first row: the VD block of column c
  // of the row is kRow * d - d + c.
  const std::uint64_t first = kRow * d - d;
  ASSERT_GT(d, rebuilt + 1) << "the row keeps a readable column";

  // The PDs are the members of their numbers; the spares follow them.
  std::string disk = start_with_group(static_cast<int>(rules.n + rebuilt), rules.mode, fmt::format("0-{}", rules.n - 1), -1);
  std::vector<int> failed, spares;
  std::set<std::uint64_t> lost;
  for (std::uint32_t column = 0; column < rebuilt; ++column) {
    failed.push_back(static_cast<int>(rules.column_member(kRow, column)));
    spares.push_back(static_cast<int>(rules.n + column));
    ctl_ok({"edit", "pd", std::to_string(spares.back()), "hotspare", "global"});
  }
  for (std::uint32_t column = 0; column <= rebuilt; ++column) lost.insert(first + column);
  std::string data = numbered_blocks(0, 256);
  disk_write(disk, 0, data);
  media_error(static_cast<int>(rules.column_member(kRow, rebuilt)), kRow, -1);
  rebuild_onto(spares, failed);
  sim({"fault", "clear"});  // from now on only the marks on the members fail the reads
  expect_blocks(disk, data, lost);
  if (HasFatalFailure()) return;

  const std::vector<int> members = members_of(0);
  ASSERT_EQ(members.size(), rules.n);
  std::set<int> standing_in;
  for (std::uint32_t column = 0; column < rebuilt; ++column) standing_in.insert(members[rules.column_member(kRow, column)]);
  ASSERT_EQ(standing_in, std::set<int>(spares.begin(), spares.end())) << "the spares stand in the failed members' places";
  const auto parity_members = [&] {
    std::vector<int> out{members[rules.p_member(kRow)]};
    if (rules.parity() == 2) out.push_back(members[rules.q_member(kRow)]);
    return out;
  };

  std::uint64_t salt = 1000;
  const auto write_alone = [&](std::uint64_t block, const char* what) {
    SCOPED_TRACE(::testing::Message() << what << ": VD block " << block << " written alone");
    const std::string bytes = numbered_blocks(block, 1, salt += 1000);
    disk_write(disk, block * kBlock, bytes);
    data.replace(block * kBlock, kBlock, bytes);
    lost.erase(block);
    expect_blocks(disk, data, lost);
    for (int p : parity_members())
      EXPECT_EQ(marked(p, kRow), !lost.empty()) << "the row's parity on PD" << p << (lost.empty() ? " still" : " not")
                                                << " marked";
  };
  write_alone(first + d - 1, "the readable block");
  for (std::uint64_t block = first; block <= first + rebuilt; ++block) {
    write_alone(block, "a lost block");
    if (HasFatalFailure()) return;
    if (block != first) continue;
    stop_service();
    start_service();
    wait_until_groups_settle();
    disk = disk_of_vd(0, 0);
    SCOPED_TRACE("after a clean restart");
    expect_blocks(disk, data, lost);
  }

  std::vector<std::string> columns;
  for (std::uint32_t column = 0; column < d; ++column) {
    const int member = members[rules.column_member(kRow, column)];
    columns.push_back(image_block(member, kRow));
    EXPECT_TRUE(columns.back() == data.substr((first + column) * kBlock, kBlock))
        << "column " << column << " on PD" << member;
    EXPECT_FALSE(marked(member, kRow)) << "PD" << member << "'s block of the row is still marked";
  }
  const RowParity parity = parity_of(columns);
  EXPECT_TRUE(image_block(members[rules.p_member(kRow)], kRow) == parity.p) << "the row's P";
  if (rules.parity() == 2) {
    EXPECT_TRUE(image_block(members[rules.q_member(kRow)], kRow) == parity.q) << "the row's Q";
  }
}

INSTANTIATE_TEST_SUITE_P(, LostRowTest,
                         ::testing::Values(LostRowCase{"RAID5of4", {"RAID5", 4}, 1}, LostRowCase{"RAID6of6", {"RAID6", 6}, 2}),
                         [](const ::testing::TestParamInfo<LostRowCase>& info) { return std::string(info.param.name); });

// After a kill -9 a parity group comes back resynchronising from its start,
// because a write in flight may have reached the data and not its parity.
// Row 2000's P is changed on its member's image as such a write leaves it.
// The resynchronisation is slowed by a member the read does not need: each
// of its commands is delayed 200 ms, one job at a time at the low speed, so
// its pace is bound by the clock however loaded the machine, and it stands a
// few rows in (the test checks it after the read) when a data member cannot
// read its block of row 2000 once. That block is unknown: its read fails
// with ERROR_CRC (23) and writes nothing to the members; written again it
// reads back; once the resynchronisation ends every block reads as written
// and the row holds its data and their parity.
struct UnsyncedRowCase {
  const char* name;
  RaidRules rules;
};

void PrintTo(const UnsyncedRowCase& c, std::ostream* out) { *out << c.name; }

class UnsyncedRowTest : public LostRecordTest, public ::testing::WithParamInterface<UnsyncedRowCase> {
 protected:
  UnsyncedRowTest() : LostRecordTest(static_cast<int>(GetParam().rules.n)) {}

  void write_image_block(int pd_id, std::uint64_t row, const std::string& bytes) {
    std::fstream image(machine::image_path(controller_of(pd_id).namespaces.at(0).image),
                       std::ios::binary | std::ios::in | std::ios::out);
    image.seekp(static_cast<std::streamoff>(row * kBlock));
    image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(image.good()) << "PD" << pd_id;
  }
  // How far the group's background operation got, in hundredths of a
  // percent ("12.50%": 1250).
  int progress_of(int dg_id) {
    const std::string text = dg(dg_id)["Progress"].get<std::string>();
    int whole = 0, hundredths = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%d.%d%%", &whole, &hundredths), 2) << "DG" << dg_id << ": " << text;
    return whole * 100 + hundredths;
  }
};

TEST_P(UnsyncedRowTest, AMediaErrorOnARowNotYetResynchronisedFailsTheRead) {
  const RaidRules& rules = GetParam().rules;
  const std::uint32_t d = rules.data_columns();
  constexpr std::uint64_t kRow = 2000;
  const std::uint64_t first = kRow * d - d;  // the VD block of column 0 (the drive starts after the first row)
  const int slow = static_cast<int>(rules.column_member(kRow, 0));
  const int bad = static_cast<int>(rules.column_member(kRow, 1));
  const int p_member = static_cast<int>(rules.p_member(kRow));

  std::string disk = start_with_group(static_cast<int>(rules.n), rules.mode, fmt::format("0-{}", rules.n - 1), -1);
  std::string data = numbered_blocks(0, (kRow + 8) * d);
  disk_write(disk, 0, data);
  ctl_ok({"edit", "dg", "0", "rebuild_speed", "low"});

  std::string stale = image_block(p_member, kRow);
  for (char& c : stale) c = static_cast<char>(c ^ 0x5a);
  write_image_block(p_member, kRow, stale);
  std::vector<std::string> before;
  for (std::uint32_t m = 0; m < rules.n; ++m) before.push_back(image_block(static_cast<int>(m), kRow));
  sim({"fault", "add", "nvme_controller", "--match", controller_of(slow).bdf, "--mode", "delay", "--delay-ms", "200",
       "--count", "-1"});
  kill_service();
  start_service();
  disk = disk_of_vd(0, 0);
  ASSERT_EQ(dg(0)["State"].get<std::string>().rfind("RESYNC", 0), 0u) << dg(0).dump();

  media_error(bad, kRow);
  const ProgramResult read = read_block(disk, first + 1);
  EXPECT_NE(read.err.find("failed: error 23"), std::string::npos) << "status " << read.status << ": " << read.err;
  // The drive's rows outnumber the group's: the row's share of the drive is
  // below its share of the group.
  const std::uint64_t drive_rows = controller_of(0).namespaces.at(0).size / kBlock;
  ASSERT_LT(progress_of(0), static_cast<int>(kRow * 10000 / drive_rows)) << "the resynchronisation reached the row first";
  for (std::uint32_t m = 0; m < rules.n; ++m)
    EXPECT_TRUE(image_block(static_cast<int>(m), kRow) == before[m]) << "PD" << m << "'s block of the row was written";
  for (std::uint32_t m = 0; m < rules.n; ++m) EXPECT_EQ(pd(static_cast<int>(m))["State"], "ONLINE") << "PD" << m;

  const std::string fresh = numbered_blocks(first + 1, 1, 3000);
  disk_write(disk, (first + 1) * kBlock, fresh);
  data.replace((first + 1) * kBlock, kBlock, fresh);
  for (std::uint64_t block = first; block < first + d; ++block) {
    const ProgramResult r = read_block(disk, block);
    ASSERT_EQ(r.status, 0) << "VD block " << block << ": " << r.err;
    EXPECT_TRUE(r.out == data.substr(block * kBlock, kBlock)) << "VD block " << block;
  }

  sim({"fault", "clear"});
  ctl_ok({"edit", "dg", "0", "rebuild_speed", "high"});
  wait_until_groups_settle();
  expect_blocks(disk, data, {});
  std::vector<std::string> columns;
  for (std::uint32_t column = 0; column < d; ++column) {
    columns.push_back(image_block(static_cast<int>(rules.column_member(kRow, column)), kRow));
    EXPECT_TRUE(columns.back() == data.substr((first + column) * kBlock, kBlock)) << "column " << column;
  }
  const RowParity parity = parity_of(columns);
  EXPECT_TRUE(image_block(p_member, kRow) == parity.p) << "the row's P";
  if (rules.parity() == 2) {
    EXPECT_TRUE(image_block(static_cast<int>(rules.q_member(kRow)), kRow) == parity.q) << "the row's Q";
  }
}

INSTANTIATE_TEST_SUITE_P(, UnsyncedRowTest,
                         ::testing::Values(UnsyncedRowCase{"RAID5of4", {"RAID5", 4}}, UnsyncedRowCase{"RAID6of5", {"RAID6", 5}}),
                         [](const ::testing::TestParamInfo<UnsyncedRowCase>& info) { return std::string(info.param.name); });

// A RAID 5 of PD0-3 loses row 20 in a rebuild onto PD4 (VD blocks 57 and
// 58), then its drive and group are deleted and a new RAID 5 is made of PD0,
// PD2, PD3 and PD4 (with or without a restart between): the new group reads
// back zeros at first, a write of block 57 alone lands, and every block reads
// as written. The loss went with its group, the marks with the new group's
// deallocation of its members.
class NewGroupTest : public LostRecordTest {
 protected:
  void run(bool restart_between) {
    disk_write(start_with_group(5, "RAID5", "0-3", 4), 0, numbered_blocks(0, 256));
    media_error(0, 20, 2);
    rebuild_onto(4, 1);
    sim({"fault", "clear"});
    wait_for("the loss's event", [&] {
      return list_all_events().out.find("Drive Group block range: 60~61.") != std::string::npos;
    });
    ctl_ok({"delete", "vd", "0", "0"});
    ctl_ok({"delete", "dg", "0"});
    if (restart_between) {
      stop_service();
      start_service();
    }
    ctl_ok({"create", "dg", "RAID5", "0", "2", "3", "4", "-q"});
    ctl_ok({"create", "vd", "0"});
    wait_until_groups_settle();
    const std::string disk = disk_of_vd(0, 0);
    expect_blocks(disk, std::string(256 * kBlock, '\0'), {});
    const std::string one = numbered_blocks(57, 1, 300);
    disk_write(disk, 57 * kBlock, one);
    std::string data(256 * kBlock, '\0');
    data.replace(57 * kBlock, kBlock, one);
    expect_blocks(disk, data, {});
    data = numbered_blocks(0, 256, 600);
    disk_write(disk, 0, data);
    expect_blocks(disk, data, {});
    stop_service();
    start_service();
    wait_until_groups_settle();
    expect_blocks(disk_of_vd(0, 0), data, {});
  }
};

TEST_F(NewGroupTest, MadeRightAfterTheDeletion) { run(false); }
TEST_F(NewGroupTest, MadeAfterARestart) { run(true); }

// A rebuild whose last source PD0 cannot read 300 rows (1000-1299): the
// rebuild and a fixing check run to their end; every lost block fails its
// reads and every other reads as written; each lost block is named by
// exactly one event and one error line, and each member's lost range once;
// a write fault afterwards costs one block, not the member.
TEST_F(LostRecordTest, EveryLossOfAWideBadAreaIsKeptAndToldOnce) {
  constexpr std::uint64_t kFirst = 1000, kRows = 300, kDataRows = 1400;
  std::string disk = start_with_group(5, "RAID5", "0-3", 4);
  const std::string data = numbered_blocks(0, kDataRows * 3 - 3);
  disk_write(disk, 0, data);
  const machine::NvmeController pd0 = controller_of(0);
  const std::uint64_t per_row = kBlock / pd0.namespaces.at(0).lba_size;
  sim({"fault", "add", "nvme_media_error", "--match", pd0.bdf, "--count", "-1", "--lba",
       std::to_string(kFirst * per_row), "--lbas", std::to_string(kRows * per_row)});
  rebuild_onto(4, 1);
  sim({"fault", "clear"});

  // The lost VD blocks: the columns of rows 1000-1299 on members 0 and 1
  // (parity on member 3 - row % 4, data column c on the c-th member after it).
  std::set<std::uint64_t> lost;
  for (std::uint64_t row = kFirst; row < kFirst + kRows; ++row)
    for (std::uint32_t c = 0; c < 3; ++c) {
      const std::uint32_t member = (3 - row % 4 + 1 + c) % 4;
      if (member <= 1) lost.insert(row * 3 + c - 3);
    }
  std::map<std::uint64_t, int> in_events, in_lines;
  wait_for("every loss's event", [&] {
    in_events.clear();
    const std::string events = list_all_events().out;
    const std::regex range(R"(Drive Group 0 at: Drive Group block range: (\d+)~(\d+)\.)");
    for (auto m = std::sregex_iterator(events.begin(), events.end(), range); m != std::sregex_iterator(); ++m)
      for (std::uint64_t b = std::stoull((*m)[1]); b <= std::stoull((*m)[2]); ++b) ++in_events[b - 3];
    return in_events.size() >= lost.size();
  });
  const std::string log = server_log();
  const std::regex line(R"(\[error\] DG0: blocks? \d+(?:-\d+)? lost: VD0 blocks? (\d+)(?:-(\d+))? reads fail)");
  for (auto m = std::sregex_iterator(log.begin(), log.end(), line); m != std::sregex_iterator(); ++m) {
    const std::uint64_t first = std::stoull((*m)[1]);
    const std::uint64_t last = (*m)[2].matched ? std::stoull((*m)[2]) : first;
    for (std::uint64_t b = first; b <= last; ++b) ++in_lines[b];
  }
  for (const auto* told : {&in_events, &in_lines}) {
    EXPECT_EQ(told->size(), lost.size());
    for (const auto& [block, times] : *told) {
      EXPECT_EQ(lost.count(block), 1u) << "block " << block << " is told lost";
      EXPECT_EQ(times, 1) << "block " << block << " told " << times << " times";
    }
  }
  // Each member's lost range is told once: in one line, or in adjoining
  // lines when the rebuild's losses reached the service over more than one
  // look at the device's record. `member` is a pattern.
  const auto expect_range_told_once = [&](const std::string& member, std::uint64_t lbas_per_row) {
    const std::regex member_line("\\[error\\] DG0 " + member + R"(: blocks? at LBA (\d+)(?:-(\d+))? lost)");
    std::map<std::uint64_t, int> told;
    for (auto m = std::sregex_iterator(log.begin(), log.end(), member_line); m != std::sregex_iterator(); ++m) {
      const std::uint64_t first = std::stoull((*m)[1]);
      const std::uint64_t last = (*m)[2].matched ? std::stoull((*m)[2]) : first;
      for (std::uint64_t lba = first; lba <= last; ++lba) ++told[lba];
    }
    const std::uint64_t first_lba = kFirst * lbas_per_row, end_lba = (kFirst + kRows) * lbas_per_row;
    EXPECT_EQ(told.size(), end_lba - first_lba) << member;
    for (const auto& [lba, times] : told) {
      EXPECT_TRUE(lba >= first_lba && lba < end_lba) << member << ": LBA " << lba << " is told lost";
      EXPECT_EQ(times, 1) << member << ": LBA " << lba << " told " << times << " times";
    }
  };
  expect_range_told_once(R"(member 0 \(PD0\))", per_row);
  expect_range_told_once(R"(member 1 \(PD4\))", kBlock / controller_of(4).namespaces.at(0).lba_size);
  EXPECT_EQ(pd(0)["State"], "ONLINE");

  // The blocks from before the bad area into its first rows, and from its
  // last rows on (each read of the drive is a process of its own: the
  // engine's own cases read every block of such an area).
  std::string head = data.substr(0, (kFirst + 12) * 3 * kBlock);
  std::set<std::uint64_t> head_lost;
  for (std::uint64_t b : lost)
    if (b < head.size() / kBlock) head_lost.insert(b);
  expect_blocks(disk, head, head_lost);
  for (std::uint64_t b = (kFirst + kRows - 8) * 3 - 3; b < (kFirst + kRows + 4) * 3 - 3; ++b) {
    const ProgramResult r = read_block(disk, b);
    if (lost.count(b) != 0) {
      EXPECT_NE(r.err.find("failed: error 23"), std::string::npos) << "block " << b << ": " << r.err;
    } else {
      ASSERT_EQ(r.status, 0) << "block " << b << ": " << r.err;
      EXPECT_TRUE(r.out == data.substr(b * kBlock, kBlock)) << "block " << b;
    }
  }
  {
    const std::uint64_t from = (kFirst + kRows + 4) * 3 - 3;
    EXPECT_TRUE(disk_read(disk, from * kBlock, data.size() - from * kBlock) == data.substr(from * kBlock));
  }

  ctl_ok({"set", "cc", "policy", "auto_fix"});
  ctl_ok({"start", "cc", "manual_task", "0"});
  wait_for("the check to end", [&] {
    const json subs = ctl_json({"describe", "cc"})["Result"]["CurrentTask"]["SubTasks"];
    return subs.is_array() && subs.size() == 1 && subs[0]["EndEpoch"] > 0 && subs[0]["CurPos"] == subs[0]["EndPos"];
  }, std::chrono::seconds(120));

  // A write fault on PD2 of a healthy row costs that block alone.
  constexpr std::uint64_t kRow = kFirst + kRows + 20;
  media_error(2, kRow, 2);
  const std::string fresh = numbered_blocks(kRow * 3 - 3, 3, 11000);
  disk_write(disk, (kRow * 3 - 3) * kBlock, fresh);
  sim({"fault", "clear"});
  EXPECT_EQ(pd(2)["State"], "ONLINE");
  for (std::uint64_t b = 0; b < 3; ++b) {
    const ProgramResult r = read_block(disk, kRow * 3 - 3 + b);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == fresh.substr(b * kBlock, kBlock)) << "block " << b;
  }
  EXPECT_EQ(dg(0)["State"], "OPTIMAL");
}

}  // namespace kalvo::e2e::lost_record
