// The service's own cost at start and at rest, in process on the simulated
// machine, with groups made through the API and stored by a clean stop:
// - start to ready (init and the API served) of a service whose drives,
//   RAID 5 groups and virtual drives are stored, with the start's fixed pauses
//   skipped, so the figure is the work beyond them (8 drives in 1 group, and
//   32 drives in 4 groups of 8);
// - a restart kick (relaunch of the kernels and the VD steps) with four
//   8-member groups;
// - the CPU the started service with a RAID 5 group and a VD uses over 10 s
//   of real time with nothing to do, as a share of one core.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "cpu_time.h"
#include "drives/drive_group.h"
#include "service/testing/storage_harness.h"

namespace {

using namespace kalvo;

// `groups` RAID 5 groups of 8 drives, each with one 8 MiB VD, made on a
// started service and then stored by a clean stop.
class StoredService : public kalvo::testing::StorageHarness {
 public:
  explicit StoredService(int groups) : StorageHarness(8 * groups, 96ull << 20), groups_(groups) {
    spdlog::set_level(spdlog::level::off);
    SetUp();
    for (int g = 0; g < groups && made_; ++g) {
      std::vector<std::uint32_t> members;
      for (int i = 0; i < 8; ++i) members.push_back(static_cast<std::uint32_t>(pd_ids_.at(8 * g + i)));
      int dg_id = -1;
      made_ = create_dg(kvapi::DGM_RAID5, members, &dg_id).ok() && create_vd(dg_id, 8ull << 20).ok();
    }
    if (made_) kick();
    stop();
  }
  ~StoredService() override { TearDown(); }
  void TestBody() override {}

  bool made() const { return made_; }
  // Ready with every stored group optimal and its VD started.
  bool started() {
    if (init_status_ != 0) return false;
    std::lock_guard<std::mutex> lock(service_mutex());
    if (static_cast<int>(dgs().size()) != groups_) return false;
    for (const auto& [id, dg] : dgs()) {
      const VirtualDrive* vd = dg->find_vd(0);
      if (dg->state != kvapi::DGS_OPTIMAL || vd == nullptr || !vd->started) return false;
    }
    return true;
  }

  using ServiceHarness::kick;
  using ServiceHarness::restart;
  using ServiceHarness::stop;

 private:
  int groups_;
  bool made_ = true;
};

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
