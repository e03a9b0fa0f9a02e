// The service's own cost at start and at rest, in process on the simulated
// machine, with groups made through the API and stored by a clean stop:
// - start to ready (init and the API served) of a service whose drives,
//   RAID 5 groups and virtual drives are stored, with the start's fixed pauses
//   skipped, so the figure is the work beyond them (8 drives in 1 group, and
//   32 drives in 4 groups of 8);
// - the same for 32 drives in 4 groups of 8 with 8 VDs each, beside its
//   yardstick measured in the same run: the start of the same 32 drives
//   stored without any group (median_ms, no_groups_ms, to_no_groups);
// - a restart kick (relaunch of the kernels and the VD steps) with four
//   8-member groups;
// - the CPU the started service with a RAID 5 group and a VD uses over 10 s
//   of real time with nothing to do, as a share of one core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "cpu_time.h"
#include "drives/drive_group.h"
#include "service/testing/storage_harness.h"

namespace {

using namespace kalvo;

// `groups` RAID 5 groups of 8 drives, each with `vds` 8 MiB VDs, made on a
// started service of `drives` drives (8 per group unless given) and then
// stored by a clean stop.
class StoredService : public kalvo::testing::StorageHarness {
 public:
  explicit StoredService(int groups, int vds = 1, int drives = 0)
      : StorageHarness(drives > 0 ? drives : 8 * groups, 96ull << 20), groups_(groups), vds_(vds) {
    spdlog::set_level(spdlog::level::off);
    SetUp();
    for (int g = 0; g < groups && made_; ++g) {
      std::vector<std::uint32_t> members;
      for (int i = 0; i < 8; ++i) members.push_back(static_cast<std::uint32_t>(pd_ids_.at(8 * g + i)));
      int dg_id = -1;
      made_ = create_dg(kvapi::DGM_RAID5, members, &dg_id).ok();
      for (int v = 0; v < vds && made_; ++v) made_ = create_vd(dg_id, 8ull << 20).ok();
    }
    if (made_ && groups > 0) kick();
    stop();
  }
  ~StoredService() override { TearDown(); }
  void TestBody() override {}

  bool made() const { return made_; }
  // Ready with every stored group optimal and its VDs started.
  bool started() {
    if (init_status_ != 0) return false;
    std::lock_guard<std::mutex> lock(service_mutex());
    if (static_cast<int>(dgs().size()) != groups_) return false;
    for (const auto& [id, dg] : dgs()) {
      if (dg->state != kvapi::DGS_OPTIMAL) return false;
      for (int v = 0; v < vds_; ++v) {
        const VirtualDrive* vd = dg->find_vd(v);
        if (vd == nullptr || !vd->started) return false;
      }
    }
    return true;
  }

  // One start to ready with the pauses skipped, in ms.
  double timed_restart() {
    stop();
    platform::set_time_scale(0);  // the one-second pause and the drives' settling cost nothing
    const auto begin = std::chrono::steady_clock::now();
    restart(true);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  }

  using ServiceHarness::kick;
  using ServiceHarness::restart;
  using ServiceHarness::stop;

 private:
  int groups_;
  int vds_;
  bool made_ = true;
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_StartToReadyBeyondPauses(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  StoredService service(groups);
  if (!service.made()) {
    state.SkipWithError("the groups could not be made");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    service.stop();
    platform::set_time_scale(0);  // the one-second pause and the drives' settling cost nothing
    state.ResumeTiming();
    service.restart(true);
    state.PauseTiming();
    if (!service.started()) state.SkipWithError("the service did not start with its groups");
    state.ResumeTiming();
  }
  state.counters["stored_pds"] = 8 * groups;
  state.counters["stored_dgs"] = groups;
}
BENCHMARK(BM_StartToReadyBeyondPauses)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(5);

// 32 drives in four groups of eight with eight VDs each (32 VDs), and the
// yardstick: the same 32 drives stored without any group, its starts timed
// first in the same run.
void BM_StartToReadyFourGroupsOf32VdsAgainstNoGroups(benchmark::State& state) {
  constexpr int kYardstickStarts = 5;
  std::vector<double> no_groups;
  {
    StoredService bare(0, 0, 32);
    if (!bare.made()) {
      state.SkipWithError("the drives could not be made");
      return;
    }
    for (int i = 0; i < kYardstickStarts; ++i) {
      no_groups.push_back(bare.timed_restart());
      if (!bare.started()) {
        state.SkipWithError("the service without groups did not start");
        return;
      }
    }
  }
  StoredService service(4, 8, 32);
  if (!service.made()) {
    state.SkipWithError("the groups could not be made");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(service.timed_restart());
    state.SetIterationTime(ms.back() / 1000.0);
    if (!service.started()) state.SkipWithError("the service did not start with its groups");
  }
  state.counters["median_ms"] = median_of(ms);
  state.counters["no_groups_ms"] = median_of(no_groups);
  state.counters["to_no_groups"] = median_of(ms) / median_of(no_groups);
}
BENCHMARK(BM_StartToReadyFourGroupsOf32VdsAgainstNoGroups)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_RestartKickFourGroupsOfEight(benchmark::State& state) {
  StoredService service(4);
  if (!service.made()) {
    state.SkipWithError("the groups could not be made");
    return;
  }
  service.restart(true);
  if (!service.started()) {
    state.SkipWithError("the service did not start with its groups");
    return;
  }
  for (auto _ : state) service.kick();
}
BENCHMARK(BM_RestartKickFourGroupsOfEight)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_IdleServiceCpuShare(benchmark::State& state) {
  StoredService service(1);
  if (!service.made()) {
    state.SkipWithError("the group could not be made");
    return;
  }
  platform::set_time_scale(1);
  service.restart(true);
  if (!service.started()) {
    state.SkipWithError("the service did not start with its group");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start's own work is over
  for (auto _ : state) {
    const double before = kalvo::testing::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double used = kalvo::testing::process_cpu_seconds() - before;
    state.counters["cpu_percent_of_one_core"] = used / 10.0 * 100.0;
    std::fprintf(stderr, "idle service: %.2f s of CPU in 10 s, %.2f %% of one core\n", used, used * 10.0);
  }
}
BENCHMARK(BM_IdleServiceCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
