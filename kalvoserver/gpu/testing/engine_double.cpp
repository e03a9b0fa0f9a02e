/*
 * Runs the launch cycle of the GPU kernels on a thread of its own and gives callers a handshake
 * with it. The cycle rests on two version numbers in the IPCPage: a kick raises the requested one,
 * and the loop sees the difference, copies the staged table to the active one, sets the applied
 * version and enters run_gpu_kernels. One mutex guards the run flag, the changed indices and the
 * run count, with wake_ signalling the thread and ack_ the kickers. The device and page classes
 * supply what such a run needs: a selected GPU and a page it can address.
 */
#include "gpu/testing/engine_double.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "gpu/device_tables.h"
#include "gpu/gpu_api.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page_access.h"

namespace kalvo::testing {

namespace pg = platform::gpu;

namespace {

// Sixteen bytes become 32 hex digits in groups of 8, 4, 4, 4 and 12, the form in which NVML looks
// up a device.
std::string uuid_text(const std::array<std::uint8_t, 16>& u) {
  std::string hex;
  for (std::uint8_t b : u) hex += fmt::format("{:02x}", b);
  return fmt::format("GPU-{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace

SeamEngineDevice::SeamEngineDevice() : events_(kEventBufferBytes) {
  pg::GpuApi& gpu = pg::gpu_api();
  pg::DeviceProperties props;
  if (gpu.set_device(0) != pg::CudaError::success ||
      gpu.set_device_flags(pg::kDeviceMapHost) != pg::CudaError::success ||
      gpu.get_device_properties(&props, 0) != pg::CudaError::success || gpu.nvml_init() != pg::NvmlReturn::success)
    throw std::runtime_error("the GPU cannot be prepared");
  uuid_ = uuid_text(props.uuid);
  multiprocessors_ = props.multiprocessor_count;
}

SeamEngineDevice::~SeamEngineDevice() { pg::gpu_api().nvml_shutdown(); }

int SeamEngineDevice::select_device() { return pg::gpu_api().set_device(0) == pg::CudaError::success ? 0 : -5; }

// Looks the device up by UUID because NVML and CUDA may number devices differently. Returns 0 when
// the lookup or the query fails.
unsigned SeamEngineDevice::read_clock() {
  pg::NvmlDevice d = nullptr;
  unsigned mhz = 0;
  pg::GpuApi& gpu = pg::gpu_api();
  if (gpu.nvml_device_get_handle_by_uuid(uuid_.c_str(), &d) != pg::NvmlReturn::success) return 0;
  return gpu.nvml_device_get_clock_info(d, pg::ClockType::sm, &mhz) == pg::NvmlReturn::success ? mhz : 0;
}

void SeamEngineDevice::set_locked_clocks(unsigned mhz) {
  pg::NvmlDevice d = nullptr;
  pg::GpuApi& gpu = pg::gpu_api();
  if (gpu.nvml_device_get_handle_by_uuid(uuid_.c_str(), &d) == pg::NvmlReturn::success)
    gpu.nvml_device_set_gpu_locked_clocks(d, mhz, mhz);
}

// The page is filled in before it is registered, so the GPU cannot see it half set up. desc_
// carries both the host and the device address of the same memory.
MappedIpcPage::MappedIpcPage() : page_(static_cast<IPCPage*>(std::aligned_alloc(4096, sizeof(IPCPage)))) {
  std::memset(static_cast<void*>(page_), 0, sizeof(IPCPage));
  ipc::reset_at_start(*page_);
  ipc::clear_assert_flags(*page_);
  pg::GpuApi& gpu = pg::gpu_api();
  pg::DevicePtr device = 0;
  if (gpu.host_register(page_, sizeof(IPCPage), pg::kHostRegisterPortable | pg::kHostRegisterMapped) !=
          pg::CudaError::success ||
      gpu.host_get_device_pointer(&device, page_, 0) != pg::CudaError::success)
    throw std::runtime_error("the IPCPage cannot be registered");
  desc_ = PageDesc{reinterpret_cast<std::uint64_t>(page_), device, 0x1000};
}

MappedIpcPage::~MappedIpcPage() {
  // Unregistering has to come before the free, while the memory is still valid.
  if (registered_) pg::gpu_api().host_unregister(page_);
  std::free(page_);
}

// thread_ is the last member declared, so the mutex, the condition variables and the flags exist
// before loop() starts using them. The device and the page are held by reference and must outlive
// this object.
GpuThreadDouble::GpuThreadDouble(EngineDevice& device, const PageDesc& ipc, int cpu_count, MemberStop stop_member)
    : device_(device),
      ipc_(ipc),
      page_(*reinterpret_cast<IPCPage*>(ipc.host_addr)),
      cpu_count_(cpu_count),
      stop_member_(std::move(stop_member)),
      thread_([this] { loop(); }) {}

GpuThreadDouble::~GpuThreadDouble() {
  {
    // The flag and the version change under the mutex, so the thread cannot miss the wake-up
    // between its check and its wait. The join comes after the lock is released, because the loop
    // needs the mutex to finish.
    std::unique_lock lock(mutex_);
    run_ = false;
    ipc::raise_requested_version(page_);
    release_parked_runs();
    wake_.notify_all();
  }
  thread_.join();
}

void GpuThreadDouble::add_changed_qps(const std::set<int>& indices) {
  std::lock_guard lock(mutex_);
  changed_.insert(indices.begin(), indices.end());
}

bool GpuThreadDouble::kick(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  IPCPage& page = page_;
  if (ipc::gpu_assert(page) != 0 || ipc::gpu_assert_handled(page)) return false;
  const std::uint64_t target = ipc::raise_requested_version(page);
  wake_.notify_all();
  // Compares with >= because one launch can answer several kicks: if a second kick raises the
  // version before the thread wakes, the applied value passes the first target.
  return ack_.wait_for(lock, limit, [&] { return ipc::applied_version(page) >= target; });
}

GpuThreadDouble::KickEnd GpuThreadDouble::kick_with(const std::function<void()>& inside,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  IPCPage& page = page_;
  // The mutex is not recursive, so `inside` must not call kick, add_changed_qps or finished_runs.
  inside();
  const std::uint64_t target = ipc::raise_requested_version(page);
  wake_.notify_all();
  // The kicker was in its wait already when `inside` happened: only a
  // wake-up ends the wait, and then the acknowledgement or the assertion
  // tells which answer it got.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is fixed before the loop, so wake-ups that settle nothing do not extend it. When
  // a wake-up finds both the acknowledgement and an assertion, the acknowledgement wins.
  for (;;) {
    if (ack_.wait_until(lock, deadline) == std::cv_status::timeout) return KickEnd::timed_out;
    if (ipc::applied_version(page) >= target) return KickEnd::acknowledged;
    if (ipc::gpu_assert(page) != 0) return KickEnd::asserted;
  }
}

void GpuThreadDouble::hold_lost_record(bool held) {
  // Takes no mutex, hence the atomic flag. A release stores the record at once, so a completion
  // already waiting needs no further request from the engine.
  record_held_ = held;
  if (!held) keep_lost_record();
}

void GpuThreadDouble::keep_lost_record() {
  if (!record_held_) ipc::set_lost_stored(page_, ipc::lost_wanted(page_));
}

int GpuThreadDouble::finished_runs() {
  std::lock_guard lock(mutex_);
  return finished_;
}

void GpuThreadDouble::loop() {
  // CUDA keeps the current device per host thread, so the constructor's choice does not carry over
  // to this one.
  pg::gpu_api().set_device(0);
  std::unique_lock lock(mutex_);
  IPCPage& page = page_;
  for (;;) {
    // Checked before the versions, because the destructor raises the requested version too and
    // would otherwise start another launch.
    if (!run_) {
      ack_.notify_all();
      return;
    }
    if (ipc::applied_version(page) == ipc::requested_version(page)) {
      wake_.wait(lock);
      continue;
    }
    // Copied before the applied version is set, since that version tells a kicker that its staged
    // table is active.
    ipc::copy_staged_to_active(page);
    ipc::set_applied_version(page, ipc::requested_version(page));
    // Takes the indices queued so far; those added during the run wait for the next launch. The
    // clear() is needed because a moved-from set has unspecified contents.
    const std::set<int> changed = std::move(changed_);
    changed_.clear();
    run_gpu_kernels(device_, lock, wake_, ack_, ipc_, cpu_count_, kPdQueuePairs, changed, stop_member_,
                    LostRecordKeeper{[this] { keep_lost_record(); }, [this] { keep_lost_record(); }});
    ++finished_;
  }
}

}  // namespace kalvo::testing
