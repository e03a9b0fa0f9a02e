// The cost of an idle engine: with both persistent grids running on the
// emulated GPU and nothing to do, the process's CPU time (user + system, from
// /proc/self/stat) over 10 s of real time, as a share of one core.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "cpu_time.h"
#include "gpu/device_tables.h"
#include "gpu/gpu_api.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/engine_double.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace {

using namespace kalvo;

void BM_IdleEngineCpuShare(benchmark::State& state) {
  kalvo::testing::TempSysroot sysroot;
  machine::init_machine(machine::default_machine(0), true);
  platform::gpu::reset_gpu_api();
  fill_nvme_qps();
  DmaPoolRecord record{};
  std::array<std::int64_t, kAddrOffsEntries> offs;
    offs.fill(-1);
  if (init_device_tables(record, offs) != 0) {
    state.SkipWithError("device tables");
    return;
  }
  {
    kalvo::testing::SeamEngineDevice device;
    kalvo::testing::MappedIpcPage ipc;
    const DGMember members[1] = {{0, 1, 1, 0xC9, 1}};
    ipc::StagedDG dg;
    dg.mode = 0;
    dg.state = 2;
    dg.size = 1 << 20;
    dg.members = members;
    ipc::stage_active_dg(ipc.page(), 0, dg);
    kalvo::testing::GpuThreadDouble thread(device, ipc);
    if (!thread.kick()) {
      state.SkipWithError("launch");
      return;
    }
    for (auto _ : state) {
      const double before = kalvo::testing::process_cpu_seconds();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const double used = kalvo::testing::process_cpu_seconds() - before;
      state.counters["cpu_percent_of_one_core"] = used / 10.0 * 100.0;
      std::fprintf(stderr, "idle engine: %.2f s of CPU in 10 s, %.2f %% of one core\n", used, used * 10.0);
    }
  }
  free_device_buffers();
  platform::gpu::reset_gpu_api();
}
BENCHMARK(BM_IdleEngineCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
