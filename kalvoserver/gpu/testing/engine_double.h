// A small stand-in for the service side of the GPU engine, for tests and
// benchmarks: a GPU device on the seam, an IPCPage registered with the GPU
// as mapped host memory, and a gpu thread with its kick that drive
// run_gpu_kernels the way the service does (apply the STAGED table, set the
// applied version, launch; the kick raises the requested version and waits
// for the acknowledgement).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gpu/engine_device.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page.h"
#include "gpu/page_desc.h"

namespace kalvo::testing {

// The GPU device as the engine uses it, straight on the seam (device 0).
class SeamEngineDevice final : public EngineDevice {
 public:
  SeamEngineDevice();
  ~SeamEngineDevice() override;
  int select_device() override;
  unsigned read_clock() override;
  void set_locked_clocks(unsigned mhz) override;
  int multiprocessor_count() const override { return multiprocessors_; }
  std::uint8_t* event_buffer() override { return events_.data(); }

 private:
  std::string uuid_;
  int multiprocessors_ = 0;
  std::vector<std::uint8_t> events_;
};

// A 4096-byte IPCPage registered with the GPU, zeroed as at service start.
class MappedIpcPage {
 public:
  MappedIpcPage();
  ~MappedIpcPage();
  MappedIpcPage(const MappedIpcPage&) = delete;
  MappedIpcPage& operator=(const MappedIpcPage&) = delete;
  IPCPage& page() { return *page_; }
  const PageDesc& desc() const { return desc_; }
  // The emulated GPU that held the registration is gone (with it, any grid
  // still using the page): nothing is left to unregister.
  void gpu_gone() { registered_ = false; }

 private:
  IPCPage* page_;
  PageDesc desc_;
  bool registered_ = true;
};

// The gpu thread and the kick.
class GpuThreadDouble {
 public:
  GpuThreadDouble(EngineDevice& device, MappedIpcPage& ipc, int cpu_count = 64)
      : GpuThreadDouble(device, ipc.desc(), cpu_count) {}
  // With the IPCPage of a DMA space; `stop_member` stops a member the GPU
  // failed, as the service does (none: nothing is stopped).
  GpuThreadDouble(EngineDevice& device, const PageDesc& ipc, int cpu_count = 64, MemberStop stop_member = {});
  // Stops the thread (releasing a parked run).
  ~GpuThreadDouble();

  // Queues descriptor indices for the next launch (as the PD and DG code do).
  void add_changed_qps(const std::set<int>& indices);
  // The kick: false at once when the GPU asserted; otherwise raises the
  // requested version and waits (up to `limit`) for the acknowledgement.
  bool kick(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What ended a kick's wait.
  enum class KickEnd { acknowledged, asserted, timed_out };
  // A kick whose handshake meets `inside`: it runs with the gpu mutex held
  // before the version is raised, and the kicker then waits as one that was
  // waiting already when `inside` happened (as when the GPU asserts just
  // after the kicker began to wait). The wait ends only at a wake-up: with
  // the acknowledgement, with an assertion, or with `limit` passed.
  KickEnd kick_with(const std::function<void()>& inside, std::chrono::milliseconds limit);
  // Runs of run_gpu_kernels that have returned.
  int finished_runs();
  // A completion the engine holds for the lost-block record (a loss its drive
  // could not mark) goes as soon as the engine asks, as the service lets it
  // go once it has stored the record; while held, it waits (until released).
  void hold_lost_record(bool held);

  std::mutex& gpu_mutex() { return mutex_; }

 private:
  void loop();

  EngineDevice& device_;
  const PageDesc ipc_;
  IPCPage& page_;
  const int cpu_count_;
  const MemberStop stop_member_;
  std::mutex mutex_;
  std::condition_variable wake_, ack_;
  bool run_ = true;
  std::set<int> changed_;
  int finished_ = 0;
  std::atomic<bool> record_held_{false};
  void keep_lost_record();
  std::thread thread_;
};

}  // namespace kalvo::testing
