// The data path's throughput and latency on the simulated machine: 4 KiB
// random reads and 128 KiB sequential writes through the disk of a virtual
// drive on a RAID 0 of 8 members, each beside the same I/O done straight on
// one namespace image (pread/pwrite), in the same run; and the same reads and
// writes issued by another process than the engine's, as every disk user of
// the machine issues them. Counters: IOPS (items_per_second),
// bytes_per_second, for the reads the median latency, and for the other
// process's writes their throughput as a ratio to this process's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "gpu/gpu_api.h"
#include "gpu/testing/data_path_rig.h"
#include "kdriver/vd_io.h"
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

// A process of its own issuing on the virtual drive's disk path, one request
// of the bench at a time through a pipe; it times each I/O itself, so the
// pipe's round trip is not counted.
class OtherProcess {
 public:
  struct Request {
    std::uint64_t at;
    std::uint32_t size;
    std::uint8_t read;
  };
  OtherProcess() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(to[0], from[1]);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~OtherProcess() {
    if (pid_ <= 0) return;
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  // The I/O's duration in microseconds; negative when it failed.
  double io(const Request& r) {
    double us = -1;
    if (pid_ <= 0 || ::write(to_, &r, sizeof r) != sizeof r || ::read(from_, &us, sizeof us) != sizeof us) return -1;
    return us;
  }

 private:
  [[noreturn]] static void serve(int in, int out) {
    std::vector<std::uint8_t> buffer(kLarge, 0xA5);
    Request r{};
    while (::read(in, &r, sizeof r) == sizeof r) {
      std::uint64_t moved = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = r.size <= buffer.size() &&
                      kalvo::kdriver::virtual_disk_io(0, buffer.data(), r.at, r.size, r.read != 0, &moved) == 0;
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) us = -1;
      if (::write(out, &us, sizeof us) != sizeof us) break;
    }
    ::_exit(0);
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

OtherProcess& other_process() {
  bench();  // the engine serves first
  static OtherProcess p;
  return p;
}

// The other process's I/O, timed by it (manual time).
void run_other(benchmark::State& state, std::uint32_t size, bool random, bool read, std::vector<double>& latencies) {
  OtherProcess& other = other_process();
  std::mt19937_64 rng(1);
  std::uint64_t next = 0;
  const std::uint64_t slots = kVdBlocks * 4096 / size;
  for (auto _ : state) {
    const std::uint64_t at = (random ? rng() % slots : next++ % slots) * size;
    const double us = other.io({at, size, static_cast<std::uint8_t>(read ? 1 : 0)});
    if (us < 0) {
      state.SkipWithError("I/O failed");
      return;
    }
    state.SetIterationTime(us / 1e6);
    latencies.push_back(us);
  }
}

void BM_OtherProcessRandomRead4K(benchmark::State& state) {
  std::vector<double> latencies;
  run_other(state, kSmall, true, true, latencies);
  report(state, kSmall, latencies);
}

// Beside the other process's writes, as many of this process's, so that the
// ratio compares the two on the same host load.
void BM_OtherProcessSequentialWrite128K(benchmark::State& state) {
  std::vector<double> other;
  run_other(state, kLarge, false, false, other);
  if (other.empty()) return;
  Bench& b = bench();
  std::vector<std::uint8_t> buffer(kLarge, 0x5A);
  double own_us = 0;
  for (std::size_t i = 0; i < other.size(); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (b.disk->write((i % (kVdBlocks * 4096 / kLarge)) * kLarge, buffer.data(), kLarge) != 0) {
      state.SkipWithError("I/O failed");
      return;
    }
    own_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  double other_us = 0;
  for (double us : other) other_us += us;
  report(state, kLarge, other);
  state.counters.erase("median_latency_us");
  state.counters["ratio_to_in_process"] = own_us / other_us;
}

BENCHMARK(BM_Raid0RandomRead4K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRandomRead4K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid0SequentialWrite128K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageSequentialWrite128K)->MinTime(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OtherProcessRandomRead4K)->MinTime(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OtherProcessSequentialWrite128K)->MinTime(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
