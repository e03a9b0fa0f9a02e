// Several programs using the disks of virtual drives at once, as an
// administrator's tools and the service do: kalvo-sim disk-write processes on
// chosen CPUs (the CPU picks the drive-group queue) write distinct patterns
// to virtual drives of two groups, of one group and over one queue; one
// reader is killed in the middle of a long read. Every block then holds what
// its writer sent, and the queue the reader used serves the next program.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_paths.h"
#include "cpu_affinity.h"
#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kRegion = 2 << 20;  // bytes of one writer

using testing::pin_to;
using testing::usable_cpus;

// Writer `writer`'s bytes of round `round`: each 4096-byte block names them
// and its own number.
std::string pattern(int round, int writer) {
  std::string bytes;
  for (std::uint64_t b = 0; b < kRegion / kBlock; ++b) {
    std::string block = fmt::format("round {} writer {} block {}|", round, writer, b);
    while (block.size() < kBlock) block += block;
    bytes += block.substr(0, kBlock);
  }
  return bytes;
}

struct Writer {
  std::string disk;
  std::uint64_t offset;
  int cpu;
};

class DiskPathStoryTest : public E2eTest {
 protected:
  DiskPathStoryTest() : E2eTest(8, "128M") {}

  // Every writer a kalvo-sim disk-write of its own, all at once.
  void write_at_once(int round, const std::vector<Writer>& writers) {
    std::vector<std::future<ProgramResult>> running;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      running.push_back(std::async(std::launch::async, [&, i] {
        pin_to(writers[i].cpu);
        testing::ProgramOptions options;
        options.env = {kTimeScale};
        options.input = pattern(round, static_cast<int>(i));
        return testing::run_program({testing::build_path("tools/kalvo-sim/kalvo-sim"), "disk-write", writers[i].disk,
                                     std::to_string(writers[i].offset)},
                                    options);
      }));
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      const ProgramResult r = running[i].get();
      EXPECT_EQ(r.status, 0) << "writer " << i << ": " << r.out << r.err;
    }
  }

  // Blocks of the writers' regions that do not hold their writer's bytes.
  int misplaced(int round, const std::vector<Writer>& writers) {
    int wrong = 0;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const std::string back = disk_read(writers[i].disk, writers[i].offset, kRegion);
      const std::string want = pattern(round, static_cast<int>(i));
      for (std::uint64_t at = 0; at < kRegion; at += kBlock)
        if (back.compare(at, kBlock, want, at, kBlock) != 0) ++wrong;
    }
    return wrong;
  }
};

TEST_F(DiskPathStoryTest, ProgramsWritingAtOnceKeepEveryBlockAndAKilledReaderLeavesItsQueueWorking) {
  start_service();
  create_pds(6);
  ctl_ok({"create", "dg", "RAID10", "0-3", "-q"});
  ctl_ok({"create", "dg", "RAID0", "4-5", "-q"});
  for (const char* dg : {"0", "1"}) {
    ctl_ok({"create", "vd", dg, "16MB"});
    ctl_ok({"create", "vd", dg});
  }
  wait_until_groups_settle();
  const std::string raid10[] = {disk_of_vd(0, 0), disk_of_vd(0, 1)};
  const std::string raid0[] = {disk_of_vd(1, 0), disk_of_vd(1, 1)};
  const std::vector<int> cpus = usable_cpus();
  auto cpu = [&](std::size_t i) { return cpus[i % cpus.size()]; };

  struct Case {
    const char* name;
    std::vector<Writer> writers;
  };
  const std::vector<Case> cases = {
      {"two programs, two groups", {{raid10[0], 0, cpu(0)}, {raid0[0], 0, cpu(1)}}},
      {"two programs, one group", {{raid10[0], kRegion, cpu(0)}, {raid10[1], 0, cpu(1)}}},
      {"four programs, two groups",
       {{raid10[0], 0, cpu(0)}, {raid10[1], 0, cpu(1)}, {raid0[0], 0, cpu(2)}, {raid0[1], 0, cpu(3)}}},
      {"four programs, one group",
       {{raid10[0], 0, cpu(0)}, {raid10[0], kRegion, cpu(1)}, {raid10[1], 0, cpu(2)}, {raid10[1], kRegion, cpu(3)}}},
      {"two programs, one queue", {{raid10[0], 0, cpu(0)}, {raid10[1], kRegion, cpu(0)}}},
  };
  int round = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_at_once(round, c.writers);
    EXPECT_EQ(misplaced(round, c.writers), 0);
    ++round;
  }

  // A 64 MB read on one CPU, killed once its first bytes came out: in the
  // middle of its commands.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string sim_path = testing::build_path("tools/kalvo-sim/kalvo-sim");
  const pid_t reader = ::fork();
  if (reader == 0) {
    pin_to(cpu(0));
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(sim_path.c_str(), sim_path.c_str(), "disk-read", raid0[1].c_str(), "0", "67108864", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  pollfd first{out[0], POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 60'000), 1) << "the reader never started";
  ::kill(reader, SIGKILL);
  int status = 0;
  ::waitpid(reader, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the reader ended before it was killed";

  const std::vector<Writer> after = {{raid0[1], 0, cpu(0)}, {raid10[0], 0, cpu(0)}};
  write_at_once(round, after);
  EXPECT_EQ(misplaced(round, after), 0) << "the queue of the killed reader";
}

// A write that runs over a virtual drive's end writes the blocks that fit,
// says how far it got and fails; the drive behind it keeps its bytes.
TEST_F(DiskPathStoryTest, AWriteOverAVirtualDrivesEndWritesWhatFitsAndSaysSo) {
  start_service();
  create_pds(2);
  ctl_ok({"create", "dg", "RAID0", "0-1", "-q"});
  ctl_ok({"create", "vd", "0", "16MB"});
  ctl_ok({"create", "vd", "0", "16MB"});
  wait_until_groups_settle();
  const std::string first = disk_of_vd(0, 0), behind = disk_of_vd(0, 1);
  const json vds = ctl_json({"list", "vd"})["Result"];
  std::uint64_t size = 0;
  for (const json& v : vds)
    if (v["DgId"] == 0 && v["VdId"] == 0) size = v["Size"].get<std::uint64_t>();
  ASSERT_GT(size, kBlock) << vds.dump();
  const std::string kept = pattern(1, 1).substr(0, kBlock);
  disk_write(behind, 0, kept);

  const std::string sent = pattern(1, 0).substr(0, 3 * kBlock);
  testing::ProgramOptions options;
  options.env = {kTimeScale};
  options.input = sent;
  const ProgramResult r = testing::run_program(
      {testing::build_path("tools/kalvo-sim/kalvo-sim"), "disk-write", first, std::to_string(size - kBlock)}, options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(fmt::format("disk {} ends at byte {}: wrote 4096 bytes at offset {}, the rest did not fit", first,
                                   size, size - kBlock)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("error 0"), std::string::npos) << r.err;
  EXPECT_EQ(disk_read(first, size - kBlock, kBlock), sent.substr(0, kBlock));
  EXPECT_EQ(disk_read(behind, 0, kBlock), kept);
}

}  // namespace
}  // namespace kalvo::e2e
