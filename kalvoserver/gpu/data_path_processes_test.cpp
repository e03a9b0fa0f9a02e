// The virtual drives' disk path used by several processes at once, as every
// program on a machine may: each process is forked from the test, pinned to a
// CPU (which picks its drive-group queue) and writes through the driver's disk
// path while the engine serves in this process. Whatever the processes and
// their queues, every block holds what its writer sent; a process that dies
// in the middle of a command or shares a queue with another leaves the queue
// working for the next one. A forked process touches no heap memory: the
// allocators of this toolchain's sanitizers do not lock themselves around a
// fork, so a child inherits any allocator lock that another thread of the
// test (the engine, a controller) held at that moment and hangs at its next
// allocation.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_affinity.h"
#include "gpu/testing/data_path_fixture.h"
#include "kdriver/vd_io.h"
#include "machine/faults.h"

namespace kalvo::testing {
namespace {

constexpr std::uint64_t kVdBlocks = 4096;
constexpr std::uint64_t kRegionBlocks = 384;  // blocks of one writer
constexpr std::uint32_t kQueueEntries = 1024;  // of each drive-group queue

// Where a sanitizer runtime is linked in, it calls hooks on every allocation
// and release; a plain build has none.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                          void (*)(const volatile void*)) __attribute__((weak));

// The exit status of a process that touched the heap.
constexpr int kTouchedTheHeap = 125;

// Ends this process with kTouchedTheHeap at its first allocation or release,
// where the hooks exist: a use is then found whatever the interleaving, not
// only in the rare run that meets a held lock.
void forbid_heap() {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) return;
  __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { ::_exit(kTouchedTheHeap); },
                                             [](const volatile void*) { ::_exit(kTouchedTheHeap); });
}

// A process of its own on `cpu` running `work`; its exit status is work's
// result. `work` must not touch the heap.
pid_t spawn_on(int cpu, const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    pin_to(cpu);
    forbid_heap();
    ::_exit(work());
  }
  return pid;
}

// The child's exit status; -1 when it had to be killed at the limit.
int wait_child(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(eventually([&] { return ended = ::waitpid(pid, &status, WNOHANG) == pid; }, limit));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint32_t key_of(int dg, int vd) { return static_cast<std::uint32_t>(dg) << 16 | static_cast<std::uint32_t>(vd); }

// Block `block` as writer `writer` of round `round` fills it.
void fill_block(std::uint8_t* out, int round, int writer, std::uint64_t block) {
  for (std::uint32_t i = 0; i < kBlock; i += 8) {
    const std::uint64_t word = std::uint64_t(round) << 56 | std::uint64_t(writer) << 48 | block << 12 | i / 8;
    std::memcpy(out + i, &word, 8);
  }
}

struct Writer {
  int dg, vd, cpu;
  std::uint64_t first_block;
};

// Writes the writer's region in commands of 1 to 48 blocks (one page, two
// pages and PRP lists); the number of failed writes, at most 100.
int write_region(int round, int index, const Writer& w) {
  static constexpr std::uint64_t kSizes[] = {1, 2, 3, 16, 48, 7};
  static std::array<std::uint8_t, std::ranges::max(kSizes) * kBlock> bytes;  // each process's own copy
  int failed = 0;
  for (std::uint64_t done = 0, n = 0; done < kRegionBlocks; ++n) {
    const std::uint64_t blocks = std::min(kSizes[n % std::size(kSizes)], kRegionBlocks - done);
    for (std::uint64_t b = 0; b < blocks; ++b) fill_block(bytes.data() + b * kBlock, round, index, w.first_block + done + b);
    std::uint64_t moved = 0;
    if (kdriver::virtual_disk_io(key_of(w.dg, w.vd), bytes.data(), (w.first_block + done) * kBlock, blocks * kBlock,
                                 false, &moved) != 0)
      ++failed;
    done += blocks;
  }
  return std::min(failed, 100);
}

class DiskPathProcessesTest : public DataPathTest {
 protected:
  // DG0: RAID 10 of four members, DG1: RAID 0 of two; two virtual drives each.
  void SetUp() override {
    DataPathTest::SetUp();
    make_machine({512, 4096, 512, 4096, 512, 4096});
    rig_->create_group(0, layout::kModeRaid10, 4 * kVdBlocks, members(0, 4));
    rig_->create_group(1, layout::kModeRaid0, 4 * kVdBlocks, members(4, 2));
    for (int vd = 0; vd < 2; ++vd) {
      rig_->create_virtual_drive(0, vd, vd * kVdBlocks, kVdBlocks, layout::kModeRaid10, 4);
      rig_->create_virtual_drive(1, vd, vd * kVdBlocks, kVdBlocks, layout::kModeRaid0, 2);
    }
    cpus_ = usable_cpus();
  }
  int cpu(int i) const { return cpus_[static_cast<std::size_t>(i) % cpus_.size()]; }

  // Runs every writer in a process of its own at once; each must end with
  // every write done.
  void run_writers(int round, const std::vector<Writer>& writers) {
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < writers.size(); ++i)
      pids.push_back(spawn_on(writers[i].cpu, [&, i] { return write_region(round, static_cast<int>(i), writers[i]); }));
    for (std::size_t i = 0; i < pids.size(); ++i) {
      const int status = wait_child(pids[i]);
      EXPECT_EQ(status, 0) << "writer " << i << (status == kTouchedTheHeap ? " touched the heap" : "");
    }
  }

  // Blocks of the writers' regions that do not hold what their writer sent.
  int misplaced(int round, const std::vector<Writer>& writers) {
    int wrong = 0;
    std::vector<std::uint8_t> back(kRegionBlocks * kBlock), want(kBlock);
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const Writer& w = writers[i];
      std::uint64_t moved = 0;
      EXPECT_EQ(kdriver::virtual_disk_io(key_of(w.dg, w.vd), back.data(), w.first_block * kBlock, back.size(), true,
                                         &moved),
                0u);
      for (std::uint64_t b = 0; b < kRegionBlocks; ++b) {
        fill_block(want.data(), round, static_cast<int>(i), w.first_block + b);
        if (std::memcmp(back.data() + b * kBlock, want.data(), kBlock) != 0) ++wrong;
      }
    }
    return wrong;
  }

  std::vector<int> cpus_;
};

TEST_F(DiskPathProcessesTest, WritersInSeveralProcessesFindEveryBlockWhereTheySentIt) {
  struct Case {
    const char* name;
    std::vector<Writer> writers;
  };
  const std::vector<Case> cases = {
      {"two processes, two groups", {{0, 0, cpu(0), 0}, {1, 0, cpu(1), 0}}},
      {"two processes, one group", {{0, 0, cpu(0), 0}, {0, 1, cpu(1), 0}}},
      {"four processes, one group",
       {{0, 0, cpu(0), 0}, {0, 1, cpu(1), 0}, {0, 0, cpu(2), kRegionBlocks}, {0, 1, cpu(3), kRegionBlocks}}},
      {"four processes, two groups",
       {{0, 0, cpu(0), 0}, {1, 0, cpu(1), 0}, {0, 1, cpu(2), 0}, {1, 1, cpu(3), 0}}},
  };
  int round = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_writers(round, c.writers);
    EXPECT_EQ(misplaced(round, c.writers), 0);
    ++round;
  }
}

// Two processes on one CPU share its queue: their commands take turns and
// each finds its own completion, and the queue serves the next caller.
TEST_F(DiskPathProcessesTest, ProcessesSharingAQueueLeaveItWorking) {
  const std::vector<Writer> writers = {{0, 0, cpu(0), 0}, {0, 1, cpu(0), 0}, {1, 0, cpu(0), 0}};
  run_writers(7, writers);
  EXPECT_EQ(misplaced(7, writers), 0);
  const pid_t next = spawn_on(cpu(0), [] { return write_region(8, 0, Writer{1, 1, 0, 0}); });
  EXPECT_EQ(wait_child(next, std::chrono::seconds(20)), 0) << "the shared queue wedged";
}

// Processes killed while their largest commands are in flight, on queues of
// both groups: the queue of each serves the next command of its CPU, and the
// dead commands' pages come back even where nobody issues again (seven dead
// commands hold nearly every page, so the last write needs them).
TEST_F(DiskPathProcessesTest, ProcessesKilledInTheMiddleOfACommandLeaveTheQueuesWorking) {
  struct Victim {
    int dg, cpu;
  };
  std::vector<Victim> victims;
  for (int i = 0; i < 6; ++i) victims.push_back({0, cpu(i)});
  victims.push_back({1, cpu(0)});
  std::vector<std::uint8_t> bytes(256 * kBlock);
  for (const Victim& v : victims) {
    const std::uint32_t q = static_cast<std::uint32_t>(v.cpu) % 128 + 1;
    auto* tail = reinterpret_cast<std::uint32_t*>(rig_->dma().get_dg_dbl_page(v.dg).host_addr) + 2 * q;
    const std::uint32_t before = std::atomic_ref<std::uint32_t>(*tail).load();
    // The members do not answer, so the command stays in flight until the
    // process is gone.
    for (const auto& c : machine_.nvme) machine::add_fault(machine::Fault{"nvme_controller", c.bdf, "hang", 0, -1, 0});
    const pid_t victim = spawn_on(v.cpu, [&] {
      std::uint64_t moved = 0;
      return static_cast<int>(kdriver::virtual_disk_io(key_of(v.dg, 0), bytes.data(), 0, bytes.size(), true, &moved));
    });
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<std::uint32_t>(*tail).load() != before; }))
        << "the process never submitted";
    ::kill(victim, SIGKILL);
    int status = 0;
    ::waitpid(victim, &status, 0);
    machine::clear_faults();
    // The members answer again only once they have seen the faults go: the
    // next victim's hang must not follow at once, or the members stay hung
    // through every victim and the engine rightly fails them when its
    // deadline for a member command passes.
    const auto* sq = reinterpret_cast<const nvme::SubmissionEntry*>(rig_->dma().get_dg_sq_page(v.dg, q).host_addr);
    const auto* cq = reinterpret_cast<const nvme::CompletionEntry*>(rig_->dma().get_dg_cq_page(v.dg, q).host_addr);
    const std::uint16_t cid = std::atomic_ref<const std::uint16_t>(sq[before % kQueueEntries].cid).load();
    ASSERT_TRUE(eventually([&] {
      // A posted entry carries the phase of the queue's first pass (1); the
      // queue never wraps here.
      for (std::uint32_t i = 0; i < kQueueEntries; ++i)
        if ((std::atomic_ref<const std::uint16_t>(cq[i].status).load() & 1) == 1 && cq[i].cid == cid) return true;
      return false;
    })) << "the dead command never completed";
  }

  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0x5A});
  const pid_t last = spawn_on(cpu(1), [&] {
    std::uint64_t moved = 0;
    return static_cast<int>(kdriver::virtual_disk_io(key_of(1, 1), bytes.data(), 0, bytes.size(), false, &moved));
  });
  EXPECT_EQ(wait_child(last, std::chrono::seconds(20)), 0) << "the dead commands' pages never came back";
  const std::vector<Writer> same_queue = {{0, 0, cpu(0), 0}};
  run_writers(9, same_queue);
  EXPECT_EQ(misplaced(9, same_queue), 0);
}

}  // namespace
}  // namespace kalvo::testing
