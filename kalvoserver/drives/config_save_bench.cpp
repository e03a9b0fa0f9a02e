// One configuration save with 32 NVMe drives on the simulated machine: the
// file plus a header and a copy on each drive, written in parallel through
// the kernel driver's internal I/O, each write of a copy flushed before the
// next. Beside it, in the same iterations, two yardsticks of the same bytes
// written to the same places (the file, then the four pieces of each drive's
// copy at their offsets in its namespace image) straight through the
// platform's file calls and the host's:
//   direct: the writes alone, one after the other, the file flushed once;
//   flushed: the same writes with the flushes the save makes (the file
//     written beside and renamed over through to the medium, each piece of a
//     copy flushed before the next), each drive on a thread of its own
//     started before the measuring, as the save's writers are.
// The first shows what durability costs, the second what the save adds to
// the same durable writes. Counters:
//   save_median_ms, direct_median_ms, flushed_median_ms
//   save_to_direct, save_to_flushed   the save over each yardstick
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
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
    // A service saves long after its machine's files last changed; until
    // they are a second old a stand-in cannot tell a change from their
    // stamps and reads them again at every call, which no running service
    // pays. The saves are measured once they have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ~Machine32() { pds.clear(); }

  // The yardsticks: what the last save wrote, written again to the same
  // places with nothing between the bytes and the calls; with `flushed`, each
  // drive's pieces flushed one by one on the drive's own thread. False when a
  // write failed.
  bool write_directly(bool flushed) {
    namespace win = kalvo::win;
    std::string bytes;
    if (!store->serialize(bytes)) return false;
    // Flushed, the file is replaced as the save replaces it: a sibling
    // written and flushed, then renamed over it through to the medium.
    const std::string path = kalvo::get_config_path();
    const std::string written_path = flushed ? path + ".bench" : path;
    win::HANDLE file =
        win::create_file_a(written_path, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
    if (file == win::INVALID_HANDLE_VALUE) return false;
    win::DWORD written = 0;
    bool ok = win::write_file(file, bytes.data(), static_cast<win::DWORD>(bytes.size()), &written) &&
              written == bytes.size() && win::flush_file_buffers(file);
    win::close_handle(file);
    if (flushed)
      ok = ok && win::move_file_ex_a(written_path, path, win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
    const kalvo::MetaHeaderBytes header = kalvo::encode_meta_header(
        kalvo::make_meta_header(0, store->record().uuid_low(), store->record().uuid_high(), bytes));
    if (flushed) return ok && drive_writers.write_all(*this, bytes, header);
    for (const auto& [nqn, pd] : pds) ok = write_copy(images.at(nqn), pd->data_sectors(), bytes, header, false) && ok;
    return ok;
  }

  static bool write_copy(const std::filesystem::path& image, std::uint64_t data_sectors, const std::string& bytes,
                         const kalvo::MetaHeaderBytes& header, bool flushed) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const std::uint64_t base = kalvo::meta_area_offset(data_sectors);
    bool ok = true;
    auto put = [&](int area, const void* data, std::size_t size) {
      const auto at = static_cast<off_t>(base + kalvo::kMetadataAreas[area].offset);
      ok = ok && ::pwrite(fd, data, size, at) == static_cast<ssize_t>(size) && (!flushed || ::fdatasync(fd) == 0);
    };
    put(kalvo::kMetaSpareConfigArea, bytes.data(), bytes.size());
    put(kalvo::kMetaSpareHeaderArea, header.data(), header.size());
    put(kalvo::kMetaConfigArea, bytes.data(), bytes.size());
    put(kalvo::kMetaHeaderArea, header.data(), header.size());
    ::close(fd);
    return ok;
  }

  // One parked thread per drive for the flushed yardstick: each round wakes
  // them all and waits until every copy is written.
  class DriveWriters {
   public:
    ~DriveWriters() {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      wake_.notify_all();
      for (std::thread& t : threads_) t.join();
    }
    bool write_all(const Machine32& m, const std::string& bytes, const kalvo::MetaHeaderBytes& header) {
      std::unique_lock lock(mutex_);
      if (threads_.empty())
        for (const auto& [nqn, pd] : m.pds)
          threads_.emplace_back([this, image = m.images.at(nqn), sectors = pd->data_sectors()] { serve(image, sectors); });
      bytes_ = &bytes;
      header_ = &header;
      pending_ = threads_.size();
      failed_ = false;
      ++round_;
      wake_.notify_all();
      done_.wait(lock, [&] { return pending_ == 0; });
      return !failed_;
    }

   private:
    void serve(const std::filesystem::path& image, std::uint64_t sectors) {
      std::uint64_t seen = 0;
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        const std::string& bytes = *bytes_;
        const kalvo::MetaHeaderBytes& header = *header_;
        lock.unlock();
        const bool ok = write_copy(image, sectors, bytes, header, true);
        lock.lock();
        failed_ = failed_ || !ok;
        if (--pending_ == 0) done_.notify_one();
      }
    }
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    const std::string* bytes_ = nullptr;
    const kalvo::MetaHeaderBytes* header_ = nullptr;
    std::size_t pending_ = 0;
    std::uint64_t round_ = 0;
    bool failed_ = false, stop_ = false;
  };
  DriveWriters drive_writers;  // last made, first gone: before the drives
};

void BM_ConfigSave32Nvme(benchmark::State& state) {
  Machine32 machine;
  int usable = 0;
  for (const auto& [guid, pd] : machine.pds) usable += pd && pd->state() == kvapi::PDS_UNCONFIGURED_GOOD;
  if (usable != kDrives) {
    state.SkipWithError("not every drive came up");
    return;
  }
  std::vector<double> saves, directs, flusheds;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const int rc = machine.store->save(machine.pds);
    saves.push_back(ms_since(start));
    state.PauseTiming();
    start = Clock::now();
    const bool direct = machine.write_directly(false);
    directs.push_back(ms_since(start));
    start = Clock::now();
    const bool flushed = machine.write_directly(true);
    flusheds.push_back(ms_since(start));
    state.ResumeTiming();
    if (rc != 0 || !direct || !flushed) state.SkipWithError("a write failed");
  }
  state.counters["save_median_ms"] = median(saves);
  state.counters["direct_median_ms"] = median(directs);
  state.counters["flushed_median_ms"] = median(flusheds);
  state.counters["save_to_direct"] = median(saves) / median(directs);
  state.counters["save_to_flushed"] = median(saves) / median(flusheds);
}
BENCHMARK(BM_ConfigSave32Nvme)->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
