// One configuration save with 32 NVMe drives on the simulated machine: the
// file plus a header and a copy on each drive, written in parallel through
// the kernel driver's internal I/O. Beside it, in the same iterations, the
// yardstick: the same bytes written to the same places (the file, then the
// four pieces of each drive's copy at their offsets in its namespace image)
// directly through the platform's file calls and the host's, one after the
// other. Counters:
//   save_median_ms       a whole save
//   direct_median_ms     the yardstick
//   save_to_direct       the first over the second
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/process_globals.h"
#include "device/install_paths.h"
#include "device/kalvo_handle.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "drives/physical_drive.h"
#include "kalvoapi/meta_header.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/file.h"

namespace {

constexpr int kDrives = 32;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Machine32 {
  kalvo::testing::TempSysroot root;
  kalvo::ProcessGlobals globals;
  kalvo::KernelInterface kernel;
  std::unique_ptr<kalvo::IPCPage> page = std::make_unique<kalvo::IPCPage>();
  std::shared_ptr<kalvo::KalvoConfig> store;
  kalvo::PdMap pds;
  std::map<std::string, std::filesystem::path> images;  // NQN -> namespace image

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
      images[nqn] = kalvo::machine::image_path(c.namespaces.at(0).image);
    }
    // Each drive's SMART worker reads every 32 s of machine time: on a
    // sped-up clock the 32 workers would read flat out beside the saves.
    kalvo::platform::set_time_scale(1);
  }
  ~Machine32() { pds.clear(); }

  // The yardstick: what the last save wrote, written again to the same
  // places with nothing between the bytes and the calls. False when a write
  // failed.
  bool write_directly() {
    namespace win = kalvo::win;
    std::string bytes;
    if (!store->serialize(bytes)) return false;
    win::HANDLE file = win::create_file_a(kalvo::get_config_path(), win::GENERIC_WRITE, 0, win::CREATE_ALWAYS,
                                          win::FILE_ATTRIBUTE_NORMAL);
    if (file == win::INVALID_HANDLE_VALUE) return false;
    win::DWORD written = 0;
    bool ok = win::write_file(file, bytes.data(), static_cast<win::DWORD>(bytes.size()), &written) &&
              written == bytes.size() && win::flush_file_buffers(file);
    win::close_handle(file);
    const kalvo::MetaHeaderBytes header = kalvo::encode_meta_header(
        kalvo::make_meta_header(0, store->record().uuid_low(), store->record().uuid_high(), bytes));
    for (const auto& [nqn, pd] : pds) {
      const int fd = ::open(images.at(nqn).c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return false;
      const std::uint64_t base = kalvo::meta_area_offset(pd->data_sectors());
      auto put = [&](int area, const void* data, std::size_t size) {
        const auto at = static_cast<off_t>(base + kalvo::kMetadataAreas[area].offset);
        ok = ok && ::pwrite(fd, data, size, at) == static_cast<ssize_t>(size);
      };
      put(kalvo::kMetaSpareConfigArea, bytes.data(), bytes.size());
      put(kalvo::kMetaSpareHeaderArea, header.data(), header.size());
      put(kalvo::kMetaConfigArea, bytes.data(), bytes.size());
      put(kalvo::kMetaHeaderArea, header.data(), header.size());
      ::close(fd);
    }
    return ok;
  }
};

void BM_ConfigSave32Nvme(benchmark::State& state) {
  Machine32 machine;
  int usable = 0;
  for (const auto& [guid, pd] : machine.pds) usable += pd && pd->state() == kvapi::PDS_UNCONFIGURED_GOOD;
  if (usable != kDrives) {
    state.SkipWithError("not every drive came up");
    return;
  }
  std::vector<double> saves, directs;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const int rc = machine.store->save(machine.pds);
    saves.push_back(ms_since(start));
    state.PauseTiming();
    start = Clock::now();
    const bool direct = machine.write_directly();
    directs.push_back(ms_since(start));
    state.ResumeTiming();
    if (rc != 0 || !direct) state.SkipWithError("a write failed");
  }
  state.counters["save_median_ms"] = median(saves);
  state.counters["direct_median_ms"] = median(directs);
  state.counters["save_to_direct"] = median(saves) / median(directs);
}
BENCHMARK(BM_ConfigSave32Nvme)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
