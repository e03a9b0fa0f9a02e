// The data path's throughput and latency on the simulated machine: 4 KiB
// random reads and 128 KiB sequential writes through the disk of a virtual
// drive on a RAID 0 of 8 members, each beside the same I/O done straight on
// one namespace image (pread/pwrite), in the same run. Counters: IOPS
// (items_per_second), bytes_per_second, and for the reads the median latency.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "gpu/gpu_api.h"
#include "gpu/testing/data_path_rig.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace {

using namespace kalvo;
using kalvo::testing::DataPathRig;
using kalvo::testing::DiskHandle;

constexpr std::uint64_t kVdBlocks = 65536;  // 256 MiB
constexpr std::uint32_t kSmall = 4096, kLarge = 128 << 10;

// One RAID 0 of 8 members with a virtual drive, and a ninth namespace for the
// straight image I/O.
struct Bench {
  kalvo::testing::TempSysroot sysroot;  // first made, last gone
  Bench() {
    machine::Machine m = machine::default_machine(9, 1ull << 30);
    for (auto& c : m.nvme) c.driver = "kalvo";
    machine::init_machine(m, true);
    platform::gpu::reset_gpu_api();
    rig = std::make_unique<DataPathRig>();
    std::vector<kalvo::testing::RigMember> members;
    for (int i = 0; i < 8; ++i) members.push_back(rig->add_member(m.nvme[i], false));
    rig->create_group(0, 1, kVdBlocks, members);
    disk = std::make_unique<DiskHandle>(rig->create_virtual_drive(0, 0, 0, kVdBlocks, 1, 8));
    image_fd = ::open(machine::image_path(m.nvme[8].namespaces[0].image).c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::uint8_t> fill(kLarge, 0x3C);
    for (std::uint64_t at = 0; at < kVdBlocks * 4096; at += kLarge) {  // every block written once
      disk->write(at, fill.data(), kLarge);
      if (::pwrite(image_fd, fill.data(), kLarge, static_cast<off_t>(at)) != kLarge) break;
    }
  }
  ~Bench() {
    ::close(image_fd);
    disk.reset();
    rig.reset();
    platform::gpu::reset_gpu_api();
  }
  std::unique_ptr<DataPathRig> rig;
  std::unique_ptr<DiskHandle> disk;
  int image_fd = -1;
};

Bench& bench() {
  static Bench b;
  return b;
}

void report(benchmark::State& state, std::uint32_t size, std::vector<double>& latencies_us) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  if (latencies_us.empty()) return;
  std::nth_element(latencies_us.begin(), latencies_us.begin() + latencies_us.size() / 2, latencies_us.end());
  state.counters["median_latency_us"] = latencies_us[latencies_us.size() / 2];
}

template <typename Io>
void run(benchmark::State& state, std::uint32_t size, bool random, Io io) {
  std::vector<std::uint8_t> buffer(size, 0x5A);
  std::mt19937_64 rng(1);
  std::vector<double> latencies;
  std::uint64_t next = 0;
  const std::uint64_t slots = kVdBlocks * 4096 / size;
  for (auto _ : state) {
    const std::uint64_t at = (random ? rng() % slots : next++ % slots) * size;
    const auto t0 = std::chrono::steady_clock::now();
    if (!io(at, buffer.data(), size)) {
      state.SkipWithError("I/O failed");
      return;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, size, latencies);
}

void BM_Raid0RandomRead4K(benchmark::State& state) {
  Bench& b = bench();
  run(state, kSmall, true, [&](std::uint64_t at, std::uint8_t* p, std::uint32_t n) { return b.disk->read(at, p, n) == 0; });
}
void BM_ImageRandomRead4K(benchmark::State& state) {
  Bench& b = bench();
  run(state, kSmall, true, [&](std::uint64_t at, std::uint8_t* p, std::uint32_t n) {
    return ::pread(b.image_fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  });
}
void BM_Raid0SequentialWrite128K(benchmark::State& state) {
  Bench& b = bench();
  run(state, kLarge, false, [&](std::uint64_t at, std::uint8_t* p, std::uint32_t n) { return b.disk->write(at, p, n) == 0; });
}
void BM_ImageSequentialWrite128K(benchmark::State& state) {
  Bench& b = bench();
  run(state, kLarge, false, [&](std::uint64_t at, std::uint8_t* p, std::uint32_t n) {
    return ::pwrite(b.image_fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  });
}

BENCHMARK(BM_Raid0RandomRead4K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRandomRead4K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid0SequentialWrite128K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageSequentialWrite128K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
