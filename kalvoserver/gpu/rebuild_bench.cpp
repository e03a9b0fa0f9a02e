// The rebuild of `make demo`'s shape beside its file moves, in the same run:
// a RAID 5 of three members of state.range(0) GiB (the demo's are 4 GiB), one
// member rebuilt whole from the other two, against moving what that rebuild
// moves straight on the images (the two survivors read and one image
// written, 1 MiB at a time, a thread each, in the yardstick's process of its
// own). Each iteration times the rebuild and then its yardstick. The cases:
//   OntoFreshImage   the rebuilt member's image, and the yardstick's, made a
//                    new empty file each time (a spare that never held data);
//   OntoWarmImage    both written over as the last pass left them;
//   FromColdSurvivorsOntoFreshImage  the first, with the survivors dropped
//                    from the page cache before each side, as the demo's
//                    rebuild meets them (its drives were never read whole).
// Counters: each side's throughput in member bytes per second (the best of
// the iterations), their ratio, the longest of each side's times, and the
// engine's CPU per GB rebuilt (the device code's threads), whole and without
// what they spent in the simulated machine (the device code's own).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/emulated_gpu.h"
#include "gpu/gpu_api.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/data_path_rig.h"
#include "gpu/testing/file_moves.h"
#include "gpu/testing/threads_cpu.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace {

using namespace kalvo;
using kalvo::testing::DataPathRig;
using kalvo::testing::EngineCpu;

constexpr std::uint64_t kChunk = 1 << 20;
constexpr std::uint32_t kMembers = 3;
constexpr std::uint16_t kRaid5 = 4;
constexpr std::uint16_t kPdRebuild = 5, kPdOnline = 1, kDgRecovery = 5;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// An image emptied: the file of a drive that never held data.
bool make_fresh(const std::string& path, std::uint64_t bytes) {
  return ::truncate(path.c_str(), 0) == 0 && ::truncate(path.c_str(), static_cast<off_t>(bytes)) == 0;
}

// The image's pages dropped from the page cache: the next read of it goes to
// the file system, as the demo's rebuild reads its survivors the first time.
bool make_cold(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  return ::close(fd) == 0 && ok;
}

// A RAID 5 of three with its last member rebuilt in each iteration, and a
// fourth image for the yardstick's writes. The survivors hold what the demo's
// hold: the little written through them (here nothing), the rest never
// written.
struct Rebuild {
  kalvo::testing::TempSysroot sysroot;  // first made, last gone
  explicit Rebuild(std::uint64_t member_bytes) : bytes(member_bytes) {
    machine::Machine m = machine::default_machine(kMembers + 1, member_bytes);
    for (std::uint32_t i = 0; i < kMembers; ++i) m.nvme[i].driver = "kalvo";
    machine::init_machine(m, true);
    platform::gpu::reset_gpu_api();
    platform::gpu::count_machine_cpu(true);
    rig = std::make_unique<DataPathRig>();
    for (std::uint32_t i = 0; i < kMembers; ++i) {
      members.push_back(rig->add_member(m.nvme[i], false));
      images.push_back(machine::image_path(m.nvme[i].namespaces[0].image).string());
    }
    yardstick_image = machine::image_path(m.nvme[kMembers].namespaces[0].image).string();
    // The member's data area: what a rebuild writes and its yardstick moves.
    bytes = std::min(bytes, members.back().data_bytes);
    rig->create_group(0, kRaid5, bytes / 4096 * (kMembers - 1), members);
  }
  ~Rebuild() {
    rig.reset();
    platform::gpu::reset_gpu_api();
  }

  // Rebuilds the last member whole; its time, or a negative one when it did
  // not end. The engine's CPU is taken before the relaunch that ends the
  // rebuild's grid (and its threads' counts).
  double rebuild(EngineCpu* cpu) {
    const EngineCpu::Span span;
    IPCPage& page = rig->page();
    const int inst = members.back().instance;
    const auto t0 = std::chrono::steady_clock::now();
    ipc::write_pd_slot(page, inst, kPdRebuild, 0);
    DataPathRig::Staging recovery;
    recovery.state = kDgRecovery;
    rig->restage(0, recovery);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!ipc::read_background(page).complete() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    const double took = seconds_since(t0);
    const bool done = ipc::read_background(page).complete();
    cpu->add(span);
    ipc::write_pd_slot(page, inst, kPdOnline, ~0ull);
    rig->restage(0, DataPathRig::Staging{});
    return done ? took : -1;
  }

  std::uint64_t bytes;
  std::unique_ptr<DataPathRig> rig;
  std::vector<kalvo::testing::RigMember> members;
  std::vector<std::string> images;
  std::string yardstick_image;
};

enum class Survivors { warm, cold };

void rebuild_case(benchmark::State& state, bool fresh, Survivors survivors_are = Survivors::warm) {
  Rebuild r(static_cast<std::uint64_t>(state.range(0)) << 30);
  const std::vector<std::string> survivors(r.images.begin(), r.images.end() - 1);
  std::vector<std::string> moved_images = survivors;
  moved_images.push_back(r.yardstick_image);
  kalvo::testing::FileMoves yardstick(moved_images);
  const kalvo::testing::FileMovesCaller moves_job = kalvo::testing::survivors_to_member(kMembers, r.bytes, kChunk);
  // Both sides meet the survivors in the page cache, as right after the
  // demo, unless the case drops them before each side.
  if (!yardstick.run({moves_job})) {
    state.SkipWithError("set-up failed");
    return;
  }
  double best_rebuild = 0, best_moves = 0, worst_rebuild = 0, worst_moves = 0;
  EngineCpu cpu;
  for (auto _ : state) {
    if (fresh && (!make_fresh(r.images.back(), r.bytes) || !make_fresh(r.yardstick_image, r.bytes))) {
      state.SkipWithError("could not empty an image");
      break;
    }
    auto cool = [&] {
      return survivors_are == Survivors::warm || std::all_of(survivors.begin(), survivors.end(), make_cold);
    };
    if (!cool()) {
      state.SkipWithError("could not drop the survivors' pages");
      break;
    }
    const double rebuild = r.rebuild(&cpu);
    if (!cool()) {
      state.SkipWithError("could not drop the survivors' pages");
      break;
    }
    const std::optional<kalvo::testing::FileMovesResult> moved = yardstick.run({moves_job});
    const double moves = moved ? moved->seconds : 0;
    if (rebuild < 0 || !moved) {
      state.SkipWithError(rebuild < 0 ? "rebuild did not finish" : "the yardstick's I/O failed");
      break;
    }
    const double b = static_cast<double>(r.bytes);
    best_rebuild = std::max(best_rebuild, b / rebuild);
    best_moves = std::max(best_moves, b / moves);
    worst_rebuild = std::max(worst_rebuild, rebuild);
    worst_moves = std::max(worst_moves, moves);
    state.SetIterationTime(rebuild + moves);
  }
  if (best_moves == 0) return;
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(r.bytes);
  state.counters["rebuild_GBps"] = best_rebuild / 1e9;
  state.counters["moves_GBps"] = best_moves / 1e9;
  state.counters["ratio"] = best_rebuild / best_moves;  // rebuilt bytes per second / the moves' member bytes per second
  state.counters["rebuild_worst_s"] = worst_rebuild;
  state.counters["moves_worst_s"] = worst_moves;
  state.counters["engine_cpu_s_per_GB"] = cpu.engine / (total / 1e9);
  state.counters["device_cpu_s_per_GB"] = cpu.device / (total / 1e9);
}

void BM_Raid5RebuildOntoFreshImage(benchmark::State& state) { rebuild_case(state, true); }
void BM_Raid5RebuildOntoWarmImage(benchmark::State& state) { rebuild_case(state, false); }
void BM_Raid5RebuildFromColdSurvivorsOntoFreshImage(benchmark::State& state) { rebuild_case(state, true, Survivors::cold); }

BENCHMARK(BM_Raid5RebuildOntoFreshImage)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5RebuildOntoWarmImage)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5RebuildFromColdSurvivorsOntoFreshImage)->Arg(4)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

