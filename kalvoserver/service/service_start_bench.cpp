// The service's own cost at start and at rest, in process on the simulated
// machine: start to ready (init and the API served) of a service whose eight
// NVMe drives and RAID 5 group are stored, with the start's fixed pauses
// skipped, so the figure is the work beyond them; and the CPU the started
// service uses over 10 s of real time with nothing to do, as a share of one
// core (the worker's once-a-second step, both persistent grids polling).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "cpu_time.h"
#include "drives/drive_group.h"
#include "service/testing/service_harness.h"

namespace {

using namespace kalvo;

// Eight stored NVMe drives in a stored, cleanly stopped RAID 5 group.
class StoredService : public kalvo::testing::ServiceHarness {
 public:
  StoredService() : ServiceHarness(8, 192ull << 20) {
    spdlog::set_level(spdlog::level::off);
    SetUp();
    start(true);
    ids_ = add_nvme_pds(8);
    stop();
    kvapi::DriveGroupConfig& dg = (*config_->record().mutable_dg_map())[0];
    dg.set_dg_id(0);
    dg.set_mode(kvapi::DGM_RAID5);
    dg.set_block_num(1 << 20);
    dg.set_flags(0);
    dg.set_sync_pos(kNoProgress);
    dg.set_rebuild_speed(kvapi::RBS_HIGH);
    for (int position = 0; position < static_cast<int>(ids_.size()); ++position) {
      kvapi::PhysicalDriveConfig& pd = (*config_->record().mutable_pd_map_v3())[ids_[position]];
      pd.set_dg_id(0);
      pd.set_flags(pd.flags() | kvapi::PDF_USED);
      (*dg.mutable_physical_drives_map())[position] = pd.guid();
    }
    config_->save();
  }
  ~StoredService() override { TearDown(); }
  void TestBody() override {}

  bool started() {
    if (init_status_ != 0) return false;
    std::lock_guard<std::mutex> lock(service_mutex());
    return dgs().size() == 1 && dgs().begin()->second->state == kvapi::DGS_OPTIMAL;
  }

  using ServiceHarness::restart;
  using ServiceHarness::stop;

 private:
  std::vector<int> ids_;
};

void BM_StartToReadyBeyondPauses(benchmark::State& state) {
  StoredService service;
  for (auto _ : state) {
    state.PauseTiming();
    service.stop();
    platform::set_time_scale(0);  // the one-second pause and the drives' settling cost nothing
    state.ResumeTiming();
    service.restart(true);
    state.PauseTiming();
    if (!service.started()) state.SkipWithError("the service did not start with its group");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToReadyBeyondPauses)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleServiceCpuShare(benchmark::State& state) {
  StoredService service;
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
