// Reads and writes across a member's pull while the service has not handled
// it yet, across the drive's return and the start of its rebuild. The test
// holds the service itself: a configuration save it makes under its lock
// waits on a held metadata write of a member that stays, so the pull
// and the return reach the service only when the test lets them. Every read
// must return the last bytes written or fail; none may return other bytes.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_paths.h"
#include "e2e_harness.h"
#include "machine/disks.h"
#include "machine/machine.h"
#include "machine/state.h"

namespace kalvo::e2e {
namespace pull_window {
namespace {

using nlohmann::json;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kRegionBlocks = 16;

// Version `v` of the region starting at VD block `first`: every 4 KiB block
// holds its number and the version, 16 bytes repeated.
std::string region_bytes(std::uint64_t first, std::uint64_t v) {
  std::string bytes(kRegionBlocks * kBlock, '\0');
  for (std::uint64_t b = 0; b < kRegionBlocks; ++b)
    for (std::uint64_t at = 0; at < kBlock; at += 16) {
      const std::uint64_t number = first + b;
      std::memcpy(bytes.data() + b * kBlock + at, &number, 8);
      std::memcpy(bytes.data() + b * kBlock + at + 8, &v, 8);
    }
  return bytes;
}

// One region of the virtual drive and the versions a read of it may return:
// the last one written, and the one before while a write of it failed.
struct Region {
  std::uint64_t first = 0;
  std::uint64_t last_good = 0;
  std::uint64_t maybe = 0;  // a version whose write failed, or last_good
};

class PullWindowTest : public E2eTest {
 protected:
  PullWindowTest() : E2eTest(4, "128M") {}

  // The rebuild's shown share of PD `id`, or -1 when it is not rebuilding.
  double rebuild_percent(int id) {
    const json p = pd(id);
    if (p["State"] != "REBUILD" || p["Progress"].get<std::string>().empty()) return -1;
    return std::stod(p["Progress"].get<std::string>());
  }
};

TEST_F(PullWindowTest, ReadsAcrossAnUnhandledPullAndTheRebuildReturnTheLastBytesWritten) {
  start_service();
  create_pds(4);
  ctl_ok({"create", "dg", "RAID5", "0-2", "-q"});
  ctl_ok({"create", "vd", "0"});  // the whole group
  wait_until_groups_settle();
  ctl_ok({"edit", "dg", "0", "rebuild_speed", "normal"});
  const json vds = ctl_json({"list", "vd"})["Result"];
  ASSERT_EQ(vds.size(), 1u);
  const std::string disk = disk_of(vds[0]["DevPath"]);
  std::uint64_t vd_blocks = 0;
  for (const machine::VirtualDisk& v : machine::list_virtual_disks(machine::read_state()))
    if (std::to_string(v.disk_number) == disk) vd_blocks = v.size / kBlock;
  ASSERT_GT(vd_blocks, 64 * kRegionBlocks);

  // A: written only while the pull is unhandled, near the drive's end, so
  // that the returned member's stale copy of it lies above the rebuild's
  // position for most of the rebuild. B: written and read back all along.
  // C: written once, read all along.
  Region a{vd_blocks - 4 * kRegionBlocks}, b{vd_blocks / 2}, c{vd_blocks - 2 * kRegionBlocks};
  for (Region* r : {&a, &b, &c}) disk_write(disk, r->first * kBlock, region_bytes(r->first, 0));

  // The service is held in a save under its lock: a change that stores the
  // configuration (the rebuild to come one row at a time, slow enough to be
  // read across), whose metadata write to PD0, a member that stays, waits.
  const std::string pulled = controller_of(1).bdf;
  const std::string held = fmt::format("instance {} write", instance_of(0));
  hold_call("internal_io", held);
  auto change = std::async(std::launch::async, [&] { return ctl({"edit", "dg", "0", "rebuild_speed", "low"}); });
  wait_until_held("internal_io", held);

  std::mutex m;
  std::vector<std::string> wrong;  // reads that returned other bytes
  int read_errors = 0;
  std::atomic<bool> stop{false}, write_a{false}, read_a{false};
  std::atomic<int> reads_of_a{0};
  const std::string sim_path = testing::build_path("tools/kalvo-sim/kalvo-sim");
  testing::ProgramOptions options;
  options.env = {kTimeScale};
  auto read_region = [&](Region& r, const std::string& who) {
    Region expected;
    {
      std::lock_guard lock(m);
      expected = r;
    }
    const ProgramResult got = testing::run_program(
        {sim_path, "disk-read", disk, std::to_string(r.first * kBlock), std::to_string(kRegionBlocks * kBlock)},
        options);
    std::lock_guard lock(m);
    if (got.timed_out || got.status != 0) {
      ++read_errors;
      return;
    }
    if (got.out != region_bytes(r.first, expected.last_good) && got.out != region_bytes(r.first, expected.maybe))
      wrong.push_back(fmt::format("{} read of blocks {}+{}: not version {}", who, r.first, kRegionBlocks,
                                  expected.last_good));
  };
  auto write_region = [&](Region& r) {
    std::uint64_t v;
    {
      std::lock_guard lock(m);
      v = r.last_good + 1;
      r.maybe = v;  // while the write runs, a read of the other thread may see it
    }
    testing::ProgramOptions write_options = options;
    write_options.input = region_bytes(r.first, v);
    const ProgramResult w =
        testing::run_program({sim_path, "disk-write", disk, std::to_string(r.first * kBlock)}, write_options);
    std::lock_guard lock(m);
    if (w.status == 0) r.last_good = r.maybe = v;
  };
  // The writer owns A and B, the reader reads C, and A once its writes end.
  std::thread writer([&] {
    while (!stop.load()) {
      if (write_a.load()) {
        write_region(a);
        read_region(a, "writer");
      }
      write_region(b);
      read_region(b, "writer");
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      read_region(c, "reader");
      if (read_a.load()) {
        read_region(a, "reader");
        reads_of_a.fetch_add(1);
      }
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& one;
    std::thread& two;
    ~Joiner() {
      stop.store(true);
      if (one.joinable()) one.join();
      if (two.joinable()) two.join();
    }
  } joiner{stop, writer, reader};

  // PD1 is pulled and comes back while the service cannot handle either.
  write_a.store(true);
  sim({"remove-nvme", pulled});
  const auto some_writes = [&](int n) {
    std::uint64_t from;
    {
      std::lock_guard lock(m);
      from = a.last_good;
    }
    wait_for("writes of A", [&] {
      std::lock_guard lock(m);
      return a.last_good >= from + n;
    });
  };
  some_writes(3);
  sim({"insert-nvme", pulled});
  some_writes(2);
  write_a.store(false);
  read_a.store(true);

  // The service goes on: it handles the pull, the return and starts the
  // rebuild while the reads and writes go on. PD0, a member that stays, is
  // made slow, so that the rebuild, which reads it for every row, stands
  // far below A for as long as the reads of A below take, on any machine.
  sim({"fault", "clear"});
  sim({"fault", "add", "nvme_controller", "--match", controller_of(0).bdf, "--mode", "delay", "--delay-ms", "20",
       "--count", "-1"});
  EXPECT_EQ(change.get().status, 0);
  // Reads of A while the rebuild stands below A: the member rebuilt holds an
  // old copy of A there, which no read may return.
  const double a_percent = 100.0 * static_cast<double>(a.first) / static_cast<double>(vd_blocks);
  bool read_above = false;
  wait_for("the rebuild to start", [&] { return rebuild_percent(1) >= 0; });
  while (!read_above) {
    const double before = rebuild_percent(1);
    if (before < 0 || before >= a_percent - 5) break;
    const int seen = reads_of_a.load();
    wait_for("reads of A", [&] { return reads_of_a.load() >= seen + 2; });
    const double after = rebuild_percent(1);
    read_above = after >= 0 && after < a_percent - 5;
  }
  EXPECT_TRUE(read_above) << "the rebuild passed A before A was read: nothing shown";
  sim({"fault", "clear"});
  ctl_ok({"edit", "dg", "0", "rebuild_speed", "high"});  // the rest of the rebuild, under the same load
  wait_until_groups_settle();
  stop.store(true);
  writer.join();
  reader.join();

  std::lock_guard lock(m);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " reads returned other bytes (" << read_errors
                             << " failed); the first: " << (wrong.empty() ? "" : wrong.front());
  for (Region* r : {&a, &b, &c})
    EXPECT_TRUE(disk_read(disk, r->first * kBlock, kRegionBlocks * kBlock) == region_bytes(r->first, r->last_good))
        << "blocks " << r->first << " after the rebuild";
  EXPECT_EQ(pd(1)["State"], "ONLINE");
}

}  // namespace
}  // namespace pull_window
}  // namespace kalvo::e2e
