// RAID 6 figures of the host build on the simulated machine, each beside its
// peer in the same run:
//   P+Q generation over 8 data blocks of 4 KiB by the device code's math
//   against ISA-L's pq_gen, one core, as a ratio of their throughputs; the
//   recovery of two lost data columns of such a row against ISA-L's
//   ec_encode_data with the inverted matrix; the read-modify-write update
//   of one column's P and Q against ISA-L's ec_encode_data_update;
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

#include <isa-l/erasure_code.h>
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

// ---- the parity math, one core -------------------------------------------------------

// Blocks of random bytes, aligned as ISA-L wants them.
struct Blocks {
  explicit Blocks(std::uint32_t n) : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(64, n * kBlock))) {
    std::mt19937_64 rng(1);
    for (std::uint32_t i = 0; i < n * kBlock; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
  }
  ~Blocks() { std::free(bytes); }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  std::uint8_t* operator[](std::uint32_t i) const { return bytes + i * kBlock; }
  std::uint8_t* bytes;
};

// Times `ours` and `isal` alternately, `kRounds` calls each per iteration, and
// reports both throughputs (data bytes per second) and their ratio.
template <typename Ours, typename Isal>
void paired(benchmark::State& state, double data_bytes_per_call, Ours ours, Isal isal) {
  constexpr int kRounds = 256;
  double ours_s = 0, isal_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) ours();
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) isal();
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    isal_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * kRounds * data_bytes_per_call;
  state.counters["ours_GBps"] = bytes / ours_s / 1e9;
  state.counters["isal_GBps"] = bytes / isal_s / 1e9;
  state.counters["ratio"] = isal_s / ours_s;  // throughput of ours / throughput of ISA-L
}

void BM_PqGen8Blocks(benchmark::State& state) {
  Blocks b(kData + 2);
  void* isal[kData + 2];
  const std::uint8_t* data[kData];
  for (std::uint32_t i = 0; i < kData + 2; ++i) isal[i] = b[i];
  for (std::uint32_t i = 0; i < kData; ++i) data[i] = b[i];
  paired(state, kData * kBlock, [&] { kernels::parity::gen_pq(data, kData, b[kData], b[kData + 1], kBlock); },
         [&] { pq_gen(kData + 2, kBlock, isal); });
}

// Two data columns of a RAID 6 row of 8 lost and recovered from the other six
// and P and Q; ISA-L decodes with ec_encode_data over the rows of the
// inverted matrix that give the lost columns.
void BM_Raid6RecoverTwoOf8(benchmark::State& state) {
  constexpr int kX = 2, kY = 5;
  Blocks b(kData + 2);
  std::uint8_t* cols[kData];
  for (std::uint32_t i = 0; i < kData; ++i) cols[i] = b[i];
  kernels::parity::gen_pq(cols, kData, b[kData], b[kData + 1], kBlock);
  // Encode matrix: identity, then P (all ones) and Q (2^c); the surviving rows, inverted.
  std::uint8_t encode[(kData + 2) * kData] = {}, survivors[kData * kData], inverse[kData * kData];
  for (std::uint32_t c = 0; c < kData; ++c) {
    encode[c * kData + c] = 1;
    encode[kData * kData + c] = 1;
    encode[(kData + 1) * kData + c] = kernels::parity::gf_exp2(c);
  }
  std::uint8_t* sources[kData];
  for (std::uint32_t r = 0, i = 0; r < kData + 2; ++r) {
    if (r == kX || r == kY) continue;
    std::memcpy(survivors + i * kData, encode + r * kData, kData);
    sources[i++] = b[r];
  }
  if (gf_invert_matrix(survivors, inverse, kData) != 0) {
    state.SkipWithError("matrix not invertible");
    return;
  }
  std::uint8_t decode[2 * kData], tables[32 * kData * 2];
  std::memcpy(decode, inverse + kX * kData, kData);
  std::memcpy(decode + kData, inverse + kY * kData, kData);
  ec_init_tables(kData, 2, decode, tables);
  Blocks out(2);
  std::uint8_t* isal_out[2] = {out[0], out[1]};
  paired(
      state, kData * kBlock,
      [&] { kernels::parity::recover_data(cols, kData, b[kData], b[kData + 1], kX, kY, kBlock); },
      [&] { ec_encode_data(kBlock, kData, 2, tables, sources, isal_out); });
  if (std::memcmp(out[0], cols[kX], kBlock) != 0 || std::memcmp(out[1], cols[kY], kBlock) != 0)
    state.SkipWithError("the recoveries differ");
}

// The read-modify-write update of one data column of a RAID 6 row: P and Q
// take the old block out and the new one in; ISA-L with
// ec_encode_data_update (gf_vect_mad for both parity rows at once), old then
// new.
void BM_Raid6UpdateOneColumn(benchmark::State& state) {
  constexpr std::uint32_t kColumn = 3;
  Blocks b(6);  // old, new, our P and Q, ISA-L's P and Q
  const std::uint8_t weight = kernels::parity::gf_exp2(kColumn);
  std::uint8_t coefficients[2 * kData], tables[32 * kData * 2];
  for (std::uint32_t c = 0; c < kData; ++c) {
    coefficients[c] = 1;
    coefficients[kData + c] = kernels::parity::gf_exp2(c);
  }
  ec_init_tables(kData, 2, coefficients, tables);
  std::uint8_t* isal_parity[2] = {b[4], b[5]};
  paired(
      state, kBlock,
      [&] { kernels::parity::update_pq(b[2], b[3], b[0], b[1], weight, kBlock); },
      [&] {
        ec_encode_data_update(kBlock, kData, 2, kColumn, tables, b[0], isal_parity);
        ec_encode_data_update(kBlock, kData, 2, kColumn, tables, b[1], isal_parity);
      });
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
BENCHMARK(BM_Raid6RecoverTwoOf8)->MinTime(2);
BENCHMARK(BM_Raid6UpdateOneColumn)->MinTime(2);
BENCHMARK(BM_Raid6FullStripeWrite)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImagesSameDataWrite)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid6RebuildOneMember)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
