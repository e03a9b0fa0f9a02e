// One configuration save with 32 NVMe drives on the simulated machine: the
// file plus a header and a copy on each drive, written in parallel through
// the kernel driver's internal I/O.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/process_globals.h"
#include "device/install_paths.h"
#include "device/kalvo_handle.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "drives/physical_drive.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace {

constexpr int kDrives = 32;

struct Machine32 {
  kalvo::testing::TempSysroot root;
  kalvo::ProcessGlobals globals;
  kalvo::KernelInterface kernel;
  std::unique_ptr<kalvo::IPCPage> page = std::make_unique<kalvo::IPCPage>();
  std::shared_ptr<kalvo::KalvoConfig> store;
  kalvo::PdMap pds;

  Machine32() {
    spdlog::set_level(spdlog::level::off);
    // The binding pauses of the set-up are skipped; the saves are measured
    // on the real clock (below).
    kalvo::platform::set_time_scale(0);
    std::filesystem::create_directories(root.c("Program Files/Morvane/conf"));
    kalvo::machine::init_machine(kalvo::machine::default_machine(kDrives, 256ull << 20), false);
    kernel = kalvo::KernelInterface(kalvo::open_kernel_interface());
    store = kalvo::load_config(kalvo::get_config_path(), static_cast<std::uint64_t>(kalvo::get_running_version()));
    const auto m = kalvo::machine::load_machine();
    for (const auto& c : m.nvme) {
      const std::string nqn = kalvo::machine::controller_nqn(c);
      const int id = store->add_pd(nqn, kvapi::PDT_NVME_PCI, 0, -1, 0, 0, 0);
      pds[nqn] = kalvo::create_physical_drive(kernel, nullptr, nullptr, nullptr, page.get(),
                                              store->record().pd_map_v3().at(id));
    }
    // Each drive's SMART worker reads every 32 s of machine time: on a
    // sped-up clock the 32 workers would read flat out beside the saves.
    kalvo::platform::set_time_scale(1);
  }
  ~Machine32() { pds.clear(); }
};

void BM_ConfigSave32Nvme(benchmark::State& state) {
  Machine32 machine;
  int usable = 0;
  for (const auto& [guid, pd] : machine.pds) usable += pd && pd->state() == kvapi::PDS_UNCONFIGURED_GOOD;
  if (usable != kDrives) {
    state.SkipWithError("not every drive came up");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(machine.store->save(machine.pds));
}
BENCHMARK(BM_ConfigSave32Nvme)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
