// The data path end to end on the simulated machine: bytes written through a
// virtual drive's disk go through the drive-group queues, the device code and
// the member queues into the members' images, and come back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "clock/clock.h"
#include "gpu/emulated_scenario.h"
#include "gpu/gpu_diag.h"
#include "gpu/ipc_page_access.h"
#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/raid_layout.h"
#include "gpu/testing/data_path_fixture.h"
#include "kdriver/dma_arena.h"
#include "kdriver/nvme_io.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/state.h"

namespace kalvo::testing {
namespace {

struct ModeCase {
  const char* name;
  std::uint16_t mode;
  int members;
};

// Random ranges, unaligned to stripes and crossing members, written and read
// back through the disk and compared with a model; then every member's image
// holds each block where the layout puts it.
TEST_F(DataPathTest, RandomRangesMatchTheModelAndTheMemberLayout) {
  for (const ModeCase& c : {ModeCase{"RAID0", layout::kModeRaid0, 4}, ModeCase{"RAID1", layout::kModeRaid1, 2},
                            ModeCase{"RAID10", layout::kModeRaid10, 4}}) {
    SCOPED_TRACE(c.name);
    make_machine({512, 4096, 512, 4096});
    const std::vector<RigMember> m = members(0, c.members);
    const layout::Geometry g = layout::geometry(c.mode, c.members);
    const std::uint64_t group_blocks = 4096, vd_offset = 5, vd_blocks = 2000;
    rig_->create_group(0, c.mode, group_blocks, m);
    DiskHandle disk(rig_->create_virtual_drive(0, 0, vd_offset, vd_blocks, c.mode, c.members));

    std::vector<std::uint8_t> model(vd_blocks * kBlock, 0);
    std::mt19937_64 rng(42 + c.mode);
    for (int op = 0; op < 2000; ++op) {
      const std::uint64_t length = 1 + rng() % 48, start = rng() % (vd_blocks - length + 1);
      if (rng() % 2 == 0) {
        const std::vector<std::uint8_t> data = random_bytes(rng, length * kBlock);
        ASSERT_EQ(disk.write(start * kBlock, data.data(), static_cast<std::uint32_t>(data.size())), 0u) << op;
        std::memcpy(model.data() + start * kBlock, data.data(), data.size());
      } else {
        std::vector<std::uint8_t> back(length * kBlock);
        ASSERT_EQ(disk.read(start * kBlock, back.data(), static_cast<std::uint32_t>(back.size())), 0u) << op;
        ASSERT_EQ(0, std::memcmp(back.data(), model.data() + start * kBlock, back.size())) << "op " << op;
      }
    }
    for (std::uint64_t b = 0; b < vd_blocks; ++b) {
      const std::uint64_t dg_block = vd_offset + b;
      const std::uint32_t set = layout::set_of_block(g, dg_block);
      for (std::uint32_t copy = 0; copy < g.copies; ++copy) {
        const RigMember& member = m[layout::member_position(g, set, copy)];
        const auto on_image = read_image(member.image, layout::member_byte(g, dg_block), kBlock);
        ASSERT_EQ(0, std::memcmp(on_image.data(), model.data() + b * kBlock, kBlock)) << "block " << b;
      }
    }
    rig_.reset();
  }
}

// Requests of 2 MiB (one command, its PRP list full) and past it, at rows and
// between them, read back whole and found on the members where the layout
// puts them.
TEST_F(DataPathTest, LongRequestsMatchTheModelAndTheMemberLayout) {
  for (const ModeCase& c : {ModeCase{"RAID0", layout::kModeRaid0, 4}, ModeCase{"RAID10", layout::kModeRaid10, 4}}) {
    SCOPED_TRACE(c.name);
    make_machine({512, 4096, 512, 4096});
    const std::vector<RigMember> m = members(0, c.members);
    const layout::Geometry g = layout::geometry(c.mode, c.members);
    const std::uint64_t vd_offset = 3, vd_blocks = 3000;
    rig_->create_group(0, c.mode, 4096, m);
    DiskHandle disk(rig_->create_virtual_drive(0, 0, vd_offset, vd_blocks, c.mode, c.members));
    std::vector<std::uint8_t> model(vd_blocks * kBlock, 0);
    std::mt19937_64 rng(7 + c.mode);
    for (const std::uint64_t start : {0u, 512u, 1025u, 1700u}) {
      const std::uint64_t length = start == 1025 ? 513 : 512;
      const std::vector<std::uint8_t> data = random_bytes(rng, length * kBlock);
      ASSERT_EQ(disk.write(start * kBlock, data.data(), static_cast<std::uint32_t>(data.size())), 0u) << start;
      std::memcpy(model.data() + start * kBlock, data.data(), data.size());
    }
    std::vector<std::uint8_t> back(vd_blocks * kBlock);
    for (std::uint64_t at = 0; at < vd_blocks; at += 512) {
      const std::uint64_t length = std::min<std::uint64_t>(512, vd_blocks - at);
      ASSERT_EQ(disk.read(at * kBlock, back.data() + at * kBlock, static_cast<std::uint32_t>(length * kBlock)), 0u);
    }
    ASSERT_EQ(0, std::memcmp(back.data(), model.data(), model.size()));
    for (std::uint64_t b = 0; b < vd_blocks; ++b) {
      const std::uint64_t dg_block = vd_offset + b;
      for (std::uint32_t copy = 0; copy < g.copies; ++copy) {
        const RigMember& member = m[layout::member_position(g, layout::set_of_block(g, dg_block), copy)];
        const auto on_image = read_image(member.image, layout::member_byte(g, dg_block), kBlock);
        ASSERT_EQ(0, std::memcmp(on_image.data(), model.data() + b * kBlock, kBlock)) << "block " << b;
      }
    }
    rig_.reset();
  }
}

// The layout as documented, spelled out for a few blocks.
TEST(RaidLayout, BlocksLieWhereTheHeaderSays) {
  struct Case {
    std::uint16_t mode;
    std::uint32_t members;
    std::uint64_t block;
    std::uint32_t first_member;
    std::uint64_t byte;
    std::uint32_t second_member = 0;  // the other copy, for mirrors of two copies
  };
  for (const Case& c : {Case{layout::kModeRaid0, 4, 5, 1, 4096}, Case{layout::kModeRaid0, 3, 7, 1, 8192},
                        Case{layout::kModeRaid1, 2, 9, 0, 9 * 4096, 1}, Case{layout::kModeRaid10, 4, 5, 1, 8192, 2},
                        Case{layout::kModeRaid10, 4, 6, 0, 12288, 3}, Case{layout::kModeRaid10, 6, 4, 1, 4096, 4},
                        Case{layout::kModeRaid10, 6, 8, 2, 8192, 3}}) {
    const layout::Geometry g = layout::geometry(c.mode, c.members);
    EXPECT_EQ(layout::member_position(g, layout::set_of_block(g, c.block), 0), c.first_member) << c.block;
    if (g.copies == 2) {
      EXPECT_EQ(layout::member_position(g, layout::set_of_block(g, c.block), 1), c.second_member) << c.block;
    }
    EXPECT_EQ(layout::member_byte(g, c.block), c.byte) << c.block;
  }
  EXPECT_FALSE(layout::served(layout::geometry(layout::kModeRaid10, 3)));
  EXPECT_FALSE(layout::served(layout::geometry(layout::kModeRaid5, 2)));
  EXPECT_FALSE(layout::served(layout::geometry(layout::kModeRaid6, 3)));
  // Blocks 3..12 of a 4-set stripe: set 1 holds 5 and 9 at rows 1 and 2.
  const layout::SetRun run = layout::set_run(layout::geometry(layout::kModeRaid0, 4), 3, 10, 1);
  EXPECT_EQ(run.first, 2u);
  EXPECT_EQ(run.count, 2u);
  EXPECT_EQ(run.row, 1u);
}

// A media error on one copy costs its blocks, not the member: the other copy
// serves the read and its data is written back over the bad one. A copy that
// cannot take the block back would be stale, so then its member fails.
TEST_F(DataPathTest, AMediaErrorOnOneMirrorCopyIsServedByTheOtherAndWrittenBack) {
  struct Case {
    const char* name;
    int count;  // reads and writes of the bad blocks that fail
    std::int32_t state_after;
  };
  for (const Case& c : {Case{"one bad read", 1, 1}, Case{"a medium that takes no write", -1, 3}}) {
    SCOPED_TRACE(c.name);
    make_machine({512, 512});
    testing::LogCapture log;
    const std::vector<RigMember> m = members(0, 2);
    rig_->create_group(0, layout::kModeRaid1, 1024, m);
    DiskHandle disk(rig_->create_virtual_drive(0, 0, 0, 512, layout::kModeRaid1, 2));
    std::mt19937_64 rng(7);
    const std::vector<std::uint8_t> data = random_bytes(rng, 8 * kBlock);
    ASSERT_EQ(disk.write(0, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
    // Blocks 0-7 read from copy 0 first; its LBAs 8-15 (block 1) are bad and
    // hold nothing of the block any more.
    machine::Fault bad{"nvme_media_error", machine_.nvme[0].bdf, "fail", 0, c.count, 0};
    bad.lba = 8;
    bad.lbas = 8;
    machine::add_fault(bad);
    write_image(m[0].image, kBlock, std::vector<std::uint8_t>(kBlock, 0xEE));
    std::vector<std::uint8_t> back(data.size());
    ASSERT_EQ(disk.read(0, back.data(), static_cast<std::uint32_t>(back.size())), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(ipc::pd_state(rig_->page(), m[0].instance), c.state_after);
    EXPECT_EQ(ipc::pd_state(rig_->page(), m[1].instance), 1);
    if (c.state_after == 1) {
      EXPECT_EQ(read_image(m[0].image, 0, data.size()), data) << "the block was written back";
    }
    EXPECT_TRUE(eventually([&] { return log.contains(spdlog::level::warn, "member 0 (PD instance 0): media error on read at LBA 0"); }))
        << log.dump();
    // The drive goes on.
    const std::vector<std::uint8_t> more = random_bytes(rng, 4 * kBlock);
    ASSERT_EQ(disk.write(4 * kBlock, more.data(), static_cast<std::uint32_t>(more.size())), 0u);
    ASSERT_EQ(disk.read(4 * kBlock, back.data(), static_cast<std::uint32_t>(more.size())), 0u);
    EXPECT_EQ(0, std::memcmp(back.data(), more.data(), more.size()));
    machine::clear_faults();
    rig_.reset();
  }
}

// Without another copy the read fails as an unrecovered read (ERROR_CRC), and
// the member stays however often its medium fails, on reads and on writes: a
// RAID 0 cannot do without any of its members, so failing one would take
// every other block with it.
TEST_F(DataPathTest, AMediaErrorWithoutAnotherCopyFailsTheBlockAndKeepsTheMemberTheGroupNeeds) {
  make_machine({512, 512});
  const std::vector<RigMember> m = members(0, 2);
  rig_->create_group(0, layout::kModeRaid0, 1024, m);
  DiskHandle disk(rig_->create_virtual_drive(0, 0, 0, 512, layout::kModeRaid0, 2));
  machine::Fault bad{"nvme_media_error", machine_.nvme[1].bdf, "fail", 0, -1, 0};
  machine::add_fault(bad);
  std::vector<std::uint8_t> back(2 * kBlock);
  for (int i = 0; i <= kernels::kMediaErrorLimit; ++i) {
    EXPECT_EQ(disk.read(0, back.data(), static_cast<std::uint32_t>(back.size())), win::ERROR_CRC);
    EXPECT_NE(disk.write(0, back.data(), static_cast<std::uint32_t>(back.size())), 0u);
    ASSERT_EQ(ipc::pd_state(rig_->page(), m[1].instance), 1) << "after " << i + 1 << " reads and writes";
  }
  EXPECT_EQ(disk.read(0, back.data(), kBlock), 0u) << "member 0's blocks read";
}

TEST_F(DataPathTest, AControllerThatStopsAnsweringFailsWithinTheDeadlineAndTheMirrorGoesOn) {
  make_machine({512, 512});
  const std::vector<RigMember> m = members(0, 2);
  rig_->create_group(0, layout::kModeRaid1, 1024, m);
  DiskHandle disk(rig_->create_virtual_drive(0, 0, 0, 512, layout::kModeRaid1, 2));
  machine::add_fault(machine::Fault{"nvme_controller", machine_.nvme[1].bdf, "hang", 0, -1, 0});
  // The deadline is kept in real time (simulated drives serve in real time):
  // this write waits out its five seconds.
  std::mt19937_64 rng(9);
  const std::vector<std::uint8_t> data = random_bytes(rng, 16 * kBlock);
  ASSERT_EQ(disk.write(0, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
  EXPECT_EQ(ipc::pd_state(rig_->page(), m[1].instance), 3);
  EXPECT_EQ(ipc::pd_state(rig_->page(), m[0].instance), 1);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(disk.read(0, back.data(), static_cast<std::uint32_t>(back.size())), 0u);
  EXPECT_EQ(back, data);
}

// A controller pulled from the machine stops answering as soon as the
// machine's state says so, with no request telling it: the write reaches only
// the mirror copy still there, and the pulled member fails on the deadline.
TEST_F(DataPathTest, APulledControllerStopsAnsweringOnTheStateChangeAlone) {
  make_machine({512, 512});
  const std::vector<RigMember> m = members(0, 2);
  rig_->create_group(0, layout::kModeRaid1, 1024, m);
  DiskHandle disk(rig_->create_virtual_drive(0, 0, 0, 512, layout::kModeRaid1, 2));
  std::mt19937_64 rng(11);
  const std::vector<std::uint8_t> before = random_bytes(rng, 8 * kBlock);
  ASSERT_EQ(disk.write(0, before.data(), static_cast<std::uint32_t>(before.size())), 0u);
  machine::update_state([&](nlohmann::json& s) { s["controllers"][machine_.nvme[1].bdf]["present"] = false; });
  const std::vector<std::uint8_t> after = random_bytes(rng, 8 * kBlock);
  ASSERT_EQ(disk.write(0, after.data(), static_cast<std::uint32_t>(after.size())), 0u);
  EXPECT_EQ(ipc::pd_state(rig_->page(), m[1].instance), 3);
  const std::uint64_t at = layout::member_byte(layout::geometry(layout::kModeRaid1, 2), 0);
  EXPECT_EQ(read_image(m[0].image, at, after.size()), after);
  EXPECT_EQ(read_image(m[1].image, at, before.size()), before) << "the pulled drive took the write";
}

// A member that misses its deadline is failed, and once its commands end
// their pages go back into use: the drive must never move data into them later,
// whether it hung and recovers or was pulled and put back. The late command
// is a read into a caller's page, which the caller then fills for a write of
// another block; the write is held on the good copy while the late drive
// comes back, so data the drive moved late would be what the write stores
// there and what a read of that block then serves as success.
TEST_F(DataPathTest, AMemberPastItsDeadlineNeverMovesDataIntoPagesGivenBack) {
  struct Case {
    const char* name;
    bool pull;  // pulled and put back; else hung and released
  };
  for (const Case& c : {Case{"hung", false}, Case{"pulled", true}}) {
    SCOPED_TRACE(c.name);
    make_machine({512, 512});
    const std::vector<RigMember> m = members(0, 2);
    rig_->create_group(0, layout::kModeRaid1, 1024, m);
    rig_->create_virtual_drive(0, 0, 0, 256, layout::kModeRaid1, 2);
    RawQueue q(*rig_, 0, 90);
    // Block 8's reads go to member 1 first (the mirror spreads its reads by
    // stretches of 8 blocks); block 0's to member 0.
    constexpr std::uint64_t kLate = 8, kOther = 0;
    std::memset(q.page(0), 0xA1, kBlock);
    ASSERT_EQ(q.run(io(nvme::kWrite, 1, kLate, 1, q.page_phys(0))), nvme::kSuccess);

    const std::string late = machine_.nvme[1].bdf, good = machine_.nvme[0].bdf;
    const auto set_present = [&](bool present) {
      machine::update_state([&](nlohmann::json& s) { s["controllers"][late]["present"] = present; });
    };
    if (c.pull)
      set_present(false);
    else
      machine::add_fault(machine::Fault{"nvme_controller", late, "hang", 0, -1, 0});
    // The read waits out member 1's deadline (real time); the other copy serves it.
    std::memset(q.page(1), 0, kBlock);
    ASSERT_EQ(q.run(io(nvme::kRead, 1, kLate, 1, q.page_phys(1))), nvme::kSuccess);
    ASSERT_EQ(ipc::pd_state(rig_->page(), m[1].instance), 3);
    ASSERT_EQ(q.page(1)[0], 0xA1);

    const std::vector<std::uint8_t> fresh(kBlock, 0xC3);
    std::memcpy(q.page(1), fresh.data(), kBlock);
    machine::add_fault(machine::Fault{"nvme_controller", good, "hang", 0, -1, 0});
    const std::uint16_t write = q.submit(io(nvme::kWrite, 1, kOther, 1, q.page_phys(1)));
    if (c.pull)
      set_present(true);
    else
      machine::remove_faults("nvme_controller", late);
    platform::bus::signal(platform::bus::controller_line(static_cast<std::uint32_t>(m[1].instance)));
    // A drive still holding the read carries it out at once when it is back.
    EXPECT_FALSE(eventually([&] { return std::memcmp(q.page(1), fresh.data(), kBlock) != 0; },
                            std::chrono::seconds(1)))
        << "member 1 moved its late read's data into a page given back";
    machine::remove_faults("nvme_controller", good);
    platform::bus::signal(platform::bus::controller_line(static_cast<std::uint32_t>(m[0].instance)));
    ASSERT_EQ(q.reap(write), nvme::kSuccess);
    std::memset(q.page(2), 0, kBlock);
    ASSERT_EQ(q.run(io(nvme::kRead, 1, kOther, 1, q.page_phys(2))), nvme::kSuccess);
    EXPECT_EQ(0, std::memcmp(q.page(2), fresh.data(), kBlock)) << "the write stored other bytes and a read served them";
    rig_.reset();
  }
}

// The commands of a member past its deadline end only once its controller
// is stopped: while the driver cannot disable it (busy), its read keeps the
// caller's page and stays unanswered; when the drive answers after all, the
// read completes with what it read.
TEST_F(DataPathTest, AMemberPastItsDeadlineThatCannotBeStoppedKeepsItsCommandUntilItAnswers) {
  make_machine({512, 512});
  const std::vector<RigMember> m = members(0, 2);
  rig_->create_group(0, layout::kModeRaid1, 1024, m);
  rig_->create_virtual_drive(0, 0, 0, 256, layout::kModeRaid1, 2);
  RawQueue q(*rig_, 0, 90);
  constexpr std::uint64_t kLate = 8;  // read from member 1 first
  std::memset(q.page(0), 0xA1, kBlock);
  ASSERT_EQ(q.run(io(nvme::kWrite, 1, kLate, 1, q.page_phys(0))), nvme::kSuccess);

  const machine::Fault busy{"DeviceIoControl:0x42480", "", "fail", 170 /* ERROR_BUSY */, -1, 0};
  machine::add_fault(busy);
  machine::add_fault(machine::Fault{"nvme_controller", machine_.nvme[1].bdf, "hang", 0, -1, 0});
  std::memset(q.page(1), 0, kBlock);
  const std::uint16_t read = q.submit(io(nvme::kRead, 1, kLate, 1, q.page_phys(1)));
  ASSERT_TRUE(eventually([&] { return ipc::pd_state(rig_->page(), m[1].instance) == 3; }))
      << "member 1 never missed its deadline";
  const nvme::CompletionEntry* done = reinterpret_cast<const nvme::CompletionEntry*>(
      rig_->dma().get_dg_cq_page(0, 90).host_addr);
  EXPECT_FALSE(eventually([&] { return (std::atomic_ref<const std::uint16_t>(done[1].status).load() & 1) == 1; },
                          std::chrono::seconds(1)))
      << "the read ended while member 1 could still move data into its page";
  machine::remove_faults("nvme_controller", machine_.nvme[1].bdf);
  platform::bus::signal(platform::bus::controller_line(static_cast<std::uint32_t>(m[1].instance)));
  EXPECT_EQ(q.reap(read), nvme::kSuccess);
  EXPECT_EQ(q.page(1)[0], 0xA1);
  machine::clear_faults();
}

// A background operation's member commands are bounded by the same deadline
// as a virtual drive's: a member that never answers them fails, and the
// drain of a relaunch ends instead of waiting for them for ever.
TEST_F(DataPathTest, AMemberThatStopsAnsweringABackgroundOperationFailsAndTheRelaunchEnds) {
  make_machine({512, 512});
  const std::vector<RigMember> m = members(0, 2);
  rig_->create_group(0, layout::kModeRaid1, 1024, m);
  machine::add_fault(machine::Fault{"nvme_controller", machine_.nvme[1].bdf, "hang", 0, -1, 0});
  rig_->restage(0, {8 /* DGS_RESYNC */, 0, 0, false, 4});
  ASSERT_TRUE(eventually([&] { return ipc::pd_state(rig_->page(), m[1].instance) == 3; }))
      << "the resync's writes to the hung copy never time out";
  EXPECT_EQ(ipc::pd_state(rig_->page(), m[0].instance), 1);
  rig_->relaunch();
  EXPECT_EQ(ipc::pd_state(rig_->page(), m[0].instance), 1);
}

// The diagnostic report's pools, decoded as the engine keeps them.
struct DiagPools {
  std::uint32_t used = 0;
  std::vector<kernels::RaidCmd> commands;  // slots in use
  std::vector<std::uint32_t> command_slots;
  std::vector<kernels::RowJob> jobs;       // slots in use
};

DiagPools read_pools() {
  std::vector<std::uint8_t> pools(kDiagPoolsBytes, 0);
  EXPECT_EQ(read_diag_pools(pools.data()), 0);
  DiagPools out;
  std::memcpy(&out.used, pools.data(), 4);
  for (std::uint32_t r = 0; r < kernels::kRaidSlots; ++r) {
    kernels::RaidCmd rc;
    std::memcpy(&rc, pools.data() + kDiagRaidCmdPoolAt + r * sizeof rc, sizeof rc);
    if (rc.in_use == 0) continue;
    out.commands.push_back(rc);
    out.command_slots.push_back(r);
  }
  for (std::uint32_t j = 0; j < kernels::kRowJobs; ++j) {
    kernels::RowJob job;
    std::memcpy(&job, pools.data() + kDiagPjobPoolAt + j * sizeof job, sizeof job);
    if (job.owner != kernels::kNoSlot) out.jobs.push_back(job);
  }
  return out;
}

// Members that never answer keep two writes in flight when the GPU asserts:
// the report shows each command where it stands (group, queue, cid, group
// block, length, member commands outstanding) and, for a parity group, the
// row job of each with its owner and row.
TEST_F(DataPathTest, ADiagnosticReportAtAnAssertionHoldsTheCommandsInFlight) {
  struct Case {
    const char* name;
    std::uint16_t mode;
    int members;
  };
  for (const Case& c : {Case{"RAID1", layout::kModeRaid1, 2}, Case{"RAID5", layout::kModeRaid5, 3}}) {
    SCOPED_TRACE(c.name);
    make_machine(std::vector<std::uint32_t>(static_cast<std::size_t>(c.members), 512));
    const std::vector<RigMember> m = members(0, c.members);
    const layout::Geometry g = layout::geometry(c.mode, static_cast<std::uint32_t>(c.members));
    const std::uint64_t vd_offset = 16;
    rig_->create_group(0, c.mode, 1024, m);
    rig_->create_virtual_drive(0, 0, vd_offset, 256, c.mode, c.members);
    // Member 1 forwards its doorbells: the engine's submissions show in its page.
    const auto* member_doorbells = reinterpret_cast<std::uint32_t*>(rig_->dma().get_pd_dbl_page(m[1].instance).host_addr);
    auto submitted_to_member = [&] {
      std::uint32_t tails = 0;
      for (int qid = 1; qid <= 65; ++qid)
        tails += std::atomic_ref<const std::uint32_t>(member_doorbells[2 * qid]).load(std::memory_order_acquire);
      return tails;
    };
    const std::uint32_t before = submitted_to_member();
    for (const machine::NvmeController& ctrl : machine_.nvme)
      machine::add_fault(machine::Fault{"nvme_controller", ctrl.bdf, "hang", 0, -1, 0});

    struct Sent {
      std::uint16_t dgq, cid;
      std::uint64_t lba;
    };
    std::vector<Sent> sent;
    for (std::uint16_t q = 100; q <= 101; ++q) {
      RawQueue raw(*rig_, 0, q);
      const std::uint64_t lba = 8u * (q - 99);  // whole rows of the parity group
      sent.push_back({q, raw.submit(io(nvme::kWrite, 1, lba, 2, raw.page_phys(2 * q), raw.page_phys(2 * q + 1))), lba});
    }
    // Both writes reach the members (the hung ones fail only after five
    // seconds); then the GPU asserts and the engine stays as it was.
    ASSERT_TRUE(eventually([&] { return submitted_to_member() == before + 2; }));
    platform::gpu::emu::change_scenario([](nlohmann::json& s) { s["assert"] = "engine state check"; });
    ASSERT_TRUE(eventually([&] { return ipc::gpu_assert(rig_->page()) != 0; }));
    ASSERT_EQ(ipc::pd_state(rig_->page(), m[1].instance), 1) << "the members were failed before the assertion";

    const DiagPools pools = read_pools();
    EXPECT_EQ(pools.used, 2u);
    ASSERT_EQ(pools.commands.size(), 2u);
    for (const Sent& s : sent) {
      SCOPED_TRACE(s.dgq);
      std::size_t i = 0;
      while (i < pools.commands.size() && pools.commands[i].dgq != s.dgq) ++i;
      ASSERT_LT(i, pools.commands.size());
      const kernels::RaidCmd& rc = pools.commands[i];
      EXPECT_EQ(rc.dg, 0);
      EXPECT_EQ(rc.cid, s.cid);
      EXPECT_EQ(rc.opcode, nvme::kWrite);
      EXPECT_EQ(rc.dg_block, vd_offset + s.lba);
      EXPECT_EQ(rc.blocks, 2u);
      if (g.parity == 0) {
        EXPECT_EQ(rc.pending, c.members) << "one write per copy";
        continue;
      }
      EXPECT_EQ(rc.rows_open, 1u);
      const auto job = std::find_if(pools.jobs.begin(), pools.jobs.end(),
                                    [&](const kernels::RowJob& j) { return j.owner == pools.command_slots[i]; });
      ASSERT_NE(job, pools.jobs.end());
      EXPECT_EQ(job->dg, 0);
      EXPECT_EQ(job->kind, kernels::RowKind::write);
      EXPECT_EQ(job->row, layout::row_of_block(g, vd_offset + s.lba));
      EXPECT_EQ(job->pending, c.members) << "a whole row: every member written";
    }
    EXPECT_EQ(pools.jobs.size(), g.parity == 0 ? 0u : 2u);
    machine::clear_faults();
    rig_.reset();
  }
}

TEST_F(DataPathTest, MalformedCommandsCompleteWithAnErrorAndChangeNothing) {
  make_machine({512, 512, 512, 512, 512});
  const std::vector<RigMember> mirror = members(0, 2);
  rig_->create_group(0, layout::kModeRaid1, 1024, mirror);
  const std::vector<RigMember> parity = members(2, 3);
  rig_->create_group(1, layout::kModeRaid6, 1024, parity);  // RAID 6 needs four members
  rig_->create_virtual_drive(0, 0, 0, 256, layout::kModeRaid1, 2);
  rig_->create_virtual_drive(1, 0, 0, 256, layout::kModeRaid6, 3);
  RawQueue q(*rig_, 0, 100);
  RawQueue q5(*rig_, 1, 100);
  std::memset(q.page(0), 0x5A, 4096);
  const auto before = read_image(mirror[0].image, 0, 256 * kBlock);
  const std::uint64_t ipc_phys = rig_->dma().get_ipc_page().phys_addr;

  struct Case {
    const char* what;
    nvme::SubmissionEntry entry;
    std::uint16_t status;
  };
  nvme::SubmissionEntry unknown = io(nvme::kWrite, 1, 0, 1, q.page_phys(0));
  unknown.opcode = 0x7F;
  nvme::SubmissionEntry fused = io(nvme::kWrite, 1, 0, 1, q.page_phys(0));
  fused.flags = 1;
  const Case cases[] = {
      {"unknown opcode", unknown, nvme::kInvalidOpcode},
      {"fused", fused, nvme::kInvalidField},
      {"past the end", io(nvme::kWrite, 1, 250, 7, q.page_phys(0)), nvme::kLbaOutOfRange},
      {"slba wraps", io(nvme::kWrite, 1, ~0ull, 2, q.page_phys(0)), nvme::kLbaOutOfRange},
      {"no such namespace", io(nvme::kWrite, 2, 0, 1, q.page_phys(0)), nvme::kInvalidNamespace},
      {"namespace 0", io(nvme::kWrite, 0, 0, 1, q.page_phys(0)), nvme::kInvalidNamespace},
      {"PRP outside the DMA space", io(nvme::kWrite, 1, 0, 1, 0x7000'0000), nvme::kDataTransferError},
      {"PRP on the IPC page", io(nvme::kWrite, 1, 0, 1, ipc_phys), nvme::kDataTransferError},
      {"PRP not page aligned", io(nvme::kWrite, 1, 0, 1, q.page_phys(0) + 512), nvme::kPrpOffsetInvalid},
      {"second PRP outside", io(nvme::kWrite, 1, 0, 2, q.page_phys(0), 0x7000'0000), nvme::kDataTransferError},
      {"PRP list outside", io(nvme::kWrite, 1, 0, 3, q.page_phys(0), 0x7000'0000), nvme::kDataTransferError},
      {"longer than the drive takes", io(nvme::kWrite, 1, 0, 129, q.page_phys(0)), nvme::kInvalidField},
  };
  for (const Case& c : cases) EXPECT_EQ(q.run(c.entry), c.status) << c.what;
  EXPECT_EQ(q5.run(io(nvme::kWrite, 1, 0, 1, q.page_phys(0))), nvme::kInternalError) << "a group its mode cannot serve";
  EXPECT_EQ(read_image(mirror[0].image, 0, 256 * kBlock), before);
  EXPECT_EQ(read_image(parity[0].image, 0, 64 * kBlock), std::vector<std::uint8_t>(64 * kBlock, 0));
  EXPECT_EQ(ipc::pd_state(rig_->page(), mirror[0].instance), 1);
  // A good command on the same queue afterwards.
  EXPECT_EQ(q.run(io(nvme::kWrite, 1, 3, 1, q.page_phys(0))), nvme::kSuccess);
  EXPECT_EQ(read_image(mirror[1].image, 3 * kBlock, kBlock), std::vector<std::uint8_t>(kBlock, 0x5A));
}

TEST_F(DataPathTest, FlushWriteZeroesAndDeallocateReachEveryCopy) {
  make_machine({512, 4096, 512, 4096});
  const std::vector<RigMember> m = members(0, 4);
  rig_->create_group(0, layout::kModeRaid10, 1024, m);
  DiskHandle disk(rig_->create_virtual_drive(0, 0, 8, 512, layout::kModeRaid10, 4));
  std::mt19937_64 rng(3);
  const std::vector<std::uint8_t> data = random_bytes(rng, 64 * kBlock);
  ASSERT_EQ(disk.write(0, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
  RawQueue q(*rig_, 0, 90);
  EXPECT_EQ(q.run(io(nvme::kFlush, 1, 0, 1, 0)), nvme::kSuccess);
  EXPECT_EQ(q.run(io(nvme::kFlush, 0xFFFFFFFFu, 0, 1, 0)), nvme::kSuccess);
  EXPECT_EQ(q.run(io(nvme::kWriteZeroes, 1, 3, 10, 0)), nvme::kSuccess);
  auto* ranges = reinterpret_cast<nvme::DsmRange*>(q.page(1));
  ranges[0] = {0, 5, 20};
  ranges[1] = {0, 2, 40};
  nvme::SubmissionEntry dsm = io(nvme::kDatasetManagement, 1, 0, 1, q.page_phys(1));
  dsm.cdw10 = 1;
  dsm.cdw11 = nvme::kDsmDeallocate;
  dsm.cdw12 = 0;
  EXPECT_EQ(q.run(dsm), nvme::kSuccess);
  std::vector<std::uint8_t> expect = data;
  auto clear = [&](std::uint64_t from, std::uint64_t n) { std::memset(expect.data() + from * kBlock, 0, n * kBlock); };
  clear(3, 10);
  clear(20, 5);
  clear(40, 2);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(disk.read(0, back.data(), static_cast<std::uint32_t>(back.size())), 0u);
  EXPECT_EQ(back, expect);
  const layout::Geometry g = layout::geometry(layout::kModeRaid10, 4);
  for (std::uint64_t b = 0; b < 64; ++b)
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
      const RigMember& member = m[layout::member_position(g, layout::set_of_block(g, 8 + b), copy)];
      ASSERT_EQ(read_image(member.image, layout::member_byte(g, 8 + b), kBlock),
                std::vector<std::uint8_t>(expect.begin() + b * kBlock, expect.begin() + (b + 1) * kBlock))
          << b;
    }
}

// A mirror with a member that takes no deallocation (a SCSI disk's block
// device) leaves every copy as it was: the deallocation is advisory, and
// copies that differed would read differently. The member stays.
TEST_F(DataPathTest, ADeallocationLeavesAMirrorWithAScsiMemberAlike) {
  make_machine({512, 512});
  std::vector<RigMember> m = members(0, 2);
  m[1].pd_type = 3;  // PDT_SCSI
  rig_->create_group(0, layout::kModeRaid1, 1024, m);
  DiskHandle disk(rig_->create_virtual_drive(0, 0, 0, 512, layout::kModeRaid1, 2));
  std::mt19937_64 rng(11);
  const std::vector<std::uint8_t> data = random_bytes(rng, 16 * kBlock);
  ASSERT_EQ(disk.write(0, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
  RawQueue q(*rig_, 0, 90);
  *reinterpret_cast<nvme::DsmRange*>(q.page(1)) = {0, 8, 4};
  nvme::SubmissionEntry dsm = io(nvme::kDatasetManagement, 1, 0, 1, q.page_phys(1));
  dsm.cdw10 = 0;
  dsm.cdw11 = nvme::kDsmDeallocate;
  dsm.cdw12 = 0;
  EXPECT_EQ(q.run(dsm), nvme::kSuccess);
  for (const RigMember& member : m) EXPECT_EQ(read_image(member.image, 0, data.size()), data) << member.instance;
  for (const RigMember& member : m) EXPECT_EQ(ipc::pd_state(rig_->page(), member.instance), 1) << member.instance;
}

// Relaunches while I/O runs: commands in flight when the grids are asked to
// end are finished first, and the queues go on where they were.
TEST_F(DataPathTest, IoGoesOnAcrossRelaunches) {
  make_machine({4096, 4096});
  rig_->create_group(0, layout::kModeRaid10, 1024, members(0, 2));
  DiskHandle disk(rig_->create_virtual_drive(0, 0, 0, 256, layout::kModeRaid10, 2));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread io([&] {
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; ++i) {
      const std::uint64_t at = (rng() % 224) * kBlock;
      const std::vector<std::uint8_t> data = random_bytes(rng, 32 * kBlock);
      std::vector<std::uint8_t> back(data.size());
      if (disk.write(at, data.data(), static_cast<std::uint32_t>(data.size())) != 0 ||
          disk.read(at, back.data(), static_cast<std::uint32_t>(back.size())) != 0 || back != data)
        ++failures;
    }
    done = true;
  });
  for (int round = 0; round < 3 && !done; ++round) rig_->relaunch();
  io.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(DataPathTest, DiskRequestsMustBeWholeBlocksAndStopAtTheEnd) {
  make_machine({512, 512});
  rig_->create_group(0, layout::kModeRaid0, 1024, members(0, 2));
  DiskHandle disk(rig_->create_virtual_drive(0, 0, 0, 16, layout::kModeRaid0, 2));
  std::vector<std::uint8_t> buf(8 * kBlock, 1);
  EXPECT_EQ(disk.write(512, buf.data(), kBlock), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(disk.write(0, buf.data(), 1000), win::ERROR_INVALID_PARAMETER);
  std::uint32_t moved = 0;
  EXPECT_EQ(disk.write(12 * kBlock, buf.data(), 8 * kBlock, &moved), 0u);
  EXPECT_EQ(moved, 4 * kBlock);
  EXPECT_EQ(disk.read(16 * kBlock, buf.data(), kBlock, &moved), 0u);
  EXPECT_EQ(moved, 0u);
}

}  // namespace
}  // namespace kalvo::testing
