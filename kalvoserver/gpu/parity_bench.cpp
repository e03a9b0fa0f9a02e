// RAID 6 figures of the host build on the simulated machine, each beside its
// peer in the same run:
//   P+Q generation over 8 data blocks of 4 KiB by the device code's math
//   against ISA-L's pq_gen, one core, as a ratio of their throughputs;
//   full-stripe sequential writes through the disk of a virtual drive on a
//   RAID 6 of 8 against writing the same data bytes straight to 6 images;
//   the rebuild of one member of that group (bytes of the member per second).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <isa-l/raid.h>

#include "gpu/gpu_api.h"
#include "gpu/ipc_page_access.h"
#include "gpu/kernels/parity_math.h"
#include "gpu/testing/data_path_rig.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace {

using namespace kalvo;
using kalvo::testing::DataPathRig;
using kalvo::testing::DiskHandle;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kData = 8;

// ---- P+Q generation -----------------------------------------------------------------

void BM_PqGen8Blocks(benchmark::State& state) {
  auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(64, (kData + 2) * kBlock));
  std::mt19937_64 rng(1);
  for (std::uint32_t i = 0; i < (kData + 2) * kBlock; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
  void* isal[kData + 2];
  const std::uint8_t* data[kData];
  for (std::uint32_t i = 0; i < kData + 2; ++i) isal[i] = bytes + i * kBlock;
  for (std::uint32_t i = 0; i < kData; ++i) data[i] = bytes + i * kBlock;
  std::uint8_t* p = bytes + kData * kBlock;
  std::uint8_t* q = p + kBlock;
  constexpr int kRounds = 256;
  double ours_s = 0, isal_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) kernels::parity::gen_pq(data, kData, p, q, kBlock);
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) pq_gen(kData + 2, kBlock, isal);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    isal_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double data_bytes = static_cast<double>(state.iterations()) * kRounds * kData * kBlock;
  state.counters["ours_GBps"] = data_bytes / ours_s / 1e9;
  state.counters["isal_GBps"] = data_bytes / isal_s / 1e9;
  state.counters["ratio"] = isal_s / ours_s;  // throughput of ours / throughput of ISA-L
  std::free(bytes);
}

// ---- the RAID 6 of 8 --------------------------------------------------------------------

constexpr std::uint32_t kMembers = 8, kDataMembers = 6;
constexpr std::uint64_t kRows = 16384;                       // 64 MiB per member
constexpr std::uint64_t kGroupBlocks = kRows * kDataMembers;  // 384 MiB of data
constexpr std::uint32_t kWriteBlocks = 16 * kDataMembers;     // 16 full rows: 384 KiB per write

struct Raid6 {
  kalvo::testing::TempSysroot sysroot;  // first made, last gone
  Raid6() {
    machine::Machine m = machine::default_machine(kMembers + kDataMembers, 1ull << 30);
    for (auto& c : m.nvme) c.driver = "kalvo";
    machine::init_machine(m, true);
    platform::gpu::reset_gpu_api();
    rig = std::make_unique<DataPathRig>();
    for (std::uint32_t i = 0; i < kMembers; ++i) members.push_back(rig->add_member(m.nvme[i], false));
    rig->create_group(0, 5, kGroupBlocks, members);
    disk = std::make_unique<DiskHandle>(rig->create_virtual_drive(0, 0, 0, kGroupBlocks, 5, kMembers));
    for (std::uint32_t i = 0; i < kDataMembers; ++i)
      image_fds.push_back(
          ::open(machine::image_path(m.nvme[kMembers + i].namespaces[0].image).c_str(), O_RDWR | O_CLOEXEC));
  }
  ~Raid6() {
    for (int fd : image_fds) ::close(fd);
    disk.reset();
    rig.reset();
    platform::gpu::reset_gpu_api();
  }
  std::unique_ptr<DataPathRig> rig;
  std::vector<kalvo::testing::RigMember> members;
  std::unique_ptr<DiskHandle> disk;
  std::vector<int> image_fds;
};

Raid6& raid6() {
  static Raid6 r;
  return r;
}

template <typename Write>
void sequential_writes(benchmark::State& state, Write write) {
  std::vector<std::uint8_t> buffer(kWriteBlocks * kBlock, 0x5A);
  std::uint64_t next = 0;
  const std::uint64_t slots = kGroupBlocks / kWriteBlocks;
  for (auto _ : state) {
    const std::uint64_t at = (next++ % slots) * kWriteBlocks * kBlock;
    if (!write(at, buffer.data())) {
      state.SkipWithError("I/O failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWriteBlocks * kBlock);
}

void BM_Raid6FullStripeWrite(benchmark::State& state) {
  Raid6& r = raid6();
  sequential_writes(state, [&](std::uint64_t at, const std::uint8_t* p) {
    return r.disk->write(at, p, kWriteBlocks * kBlock) == 0;
  });
}

// The same bytes, each member's share of a write straight to its own image.
void BM_ImagesSameDataWrite(benchmark::State& state) {
  Raid6& r = raid6();
  constexpr std::uint32_t share = kWriteBlocks / kDataMembers * kBlock;
  sequential_writes(state, [&](std::uint64_t at, const std::uint8_t* p) {
    for (std::uint32_t i = 0; i < kDataMembers; ++i)
      if (::pwrite(r.image_fds[i], p + i * share, share, static_cast<off_t>(at / kDataMembers)) != share) return false;
    return true;
  });
}

// One member replaced and rebuilt from the other seven, every row.
void BM_Raid6RebuildOneMember(benchmark::State& state) {
  Raid6& r = raid6();
  IPCPage& page = r.rig->page();
  const int inst = r.members[kMembers - 1].instance;
  for (auto _ : state) {
    ipc::write_pd_slot(page, inst, 5, 0);
    DataPathRig::Staging recovery;
    recovery.state = 5;
    r.rig->restage(0, recovery);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!ipc::read_background(page).complete() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    const bool done = ipc::read_background(page).complete();
    ipc::write_pd_slot(page, inst, 1, ~0ull);
    r.rig->restage(0, DataPathRig::Staging{});
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError("rebuild did not finish");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kBlock));
}

BENCHMARK(BM_PqGen8Blocks)->MinTime(2);
BENCHMARK(BM_Raid6FullStripeWrite)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImagesSameDataWrite)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid6RebuildOneMember)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
