// A member leaving its group under I/O: the group degrades and every read
// goes on, completes and returns what was written, and the member's return
// and its replacement rebuild the group.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

class MemberChangeTest : public E2eTest {
 protected:
  // Four drives: two become the mirror, so free ones are left for the replacement.
  MemberChangeTest() : E2eTest(4, "128M") {}
};

// State of the first group listed, or an empty string when none is listed, so the empty array is
// never indexed.
std::string dg_state(const nlohmann::json& dgs) {
  return dgs["Result"].empty() ? std::string() : dgs["Result"][0]["State"].get<std::string>();
}

TEST_F(MemberChangeTest, ARaid1MemberMarkedBadUnderAReaderLosesNoReadAndRebuilds) {
  start_service();
  create_pds(2);
  ctl_ok({"create", "drive_group", "RAID1", "0-1", "-q"});
  ctl_ok({"create", "virtual_drive", "0", "32MB"});
  wait_until_groups_settle();
  const nlohmann::json vds = ctl_json({"list", "virtual_drive"});
  ASSERT_EQ(vds["Result"].size(), 1u);
  const std::string disk = disk_of(vds["Result"][0]["DevPath"].get<std::string>());
  std::mt19937_64 rng(11);
  std::string data(1 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Written before the reader starts and not changed after, so each read has one right answer and
  // `data` needs no lock.
  disk_write(disk, 4096, data);

  // The reader reads the bytes back again and again, each read a process of
  // its own that must end in time with the bytes written.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::thread reader([&] {
    testing::ProgramOptions options;
    options.env = {kTimeScale};
    while (!stop.load()) {
      const ProgramResult r = testing::run_program(
          {testing::build_path("tools/kalvo-sim/kalvo-sim"), "disk-read", disk, "4096", std::to_string(data.size())},
          options);
      // A timeout is told first, then a bad status; "wrong bytes" is left for a read that ended
      // normally.
      if (r.timed_out || r.status != 0 || r.out != data) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(r.timed_out ? "a read hung" : r.status != 0 ? "a read failed: " + r.err : "wrong bytes");
      }
      // Failed reads count too, so the waits below still end and the failures are told at the end.
      reads.fetch_add(1);
    }
  });
  // A failed ASSERT returns early, and destroying a joinable std::thread ends the process.
  // Declared after the thread, this stops and joins it first.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, reader};
  auto reads_go_on = [&](const std::string& after) {
    const int seen = reads.load();
    // One read may already be running when the count is taken: from 10 the wait ends at 13, and
    // reads 12 and 13 began after the change.
    wait_for("reads after " + after, [&] { return reads.load() >= seen + 3; });
  };
  reads_go_on("the start");

  ctl_ok({"edit", "physical_drive", "1", "marker", "bad"});
  reads_go_on("the member was marked bad");
  EXPECT_NE(dg_state(ctl_json({"list", "drive_group"})), "OPTIMAL") << "the group degrades";

  ctl_ok({"edit", "physical_drive", "1", "marker", "good"});
  wait_until_groups_settle();
  reads_go_on("the member came back");

  ctl_ok({"edit", "physical_drive", "1", "marker", "bad"});
  reads_go_on("the member was marked bad again");
  const std::vector<std::string> free = free_nvme_nqns();
  ASSERT_FALSE(free.empty());
  ctl_ok({"replace", "physical_drive", "1", free[0]});
  wait_until_groups_settle();
  reads_go_on("the replacement");
  stop.store(true);
  reader.join();

  // Taken only after the join: a reader waiting for this mutex could never finish.
  std::lock_guard lock(failures_mutex);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads.load() << " reads; the first: "
                                << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(dg_state(ctl_json({"list", "drive_group"})), "OPTIMAL");
  // Compared inside EXPECT_TRUE so that a mismatch does not print the 1 MiB strings.
  EXPECT_TRUE(disk_read(disk, 4096, data.size()) == data);
}

}  // namespace
}  // namespace kalvo::e2e
