#include "service/kalvo_service.h"
#include "service/request_gate.h"

#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/enum_text.h"
#include "common/event_db.h"
#include "device/kernel_interface.h"
#include "device/os_util.h"
#include "drives/cc_manager.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "gpu/device_tables.h"
#include "gpu/dma_space.h"
#include "gpu/engine_device.h"
#include "gpu/gpu_device.h"
#include "gpu/gpu_run.h"
#include "gpu/gpu_start.h"
#include "gpu/ipc_page.h"
#include "gpu/ipc_page_access.h"
#include "led/led_manager.h"

namespace kalvo {

KalvoService::KalvoService(std::shared_ptr<KernelInterface> kernel, std::shared_ptr<KalvoConfig> config, int cpu_nr)
    : undo_cleaner_(std::make_unique<ShutdownCleaner>()),
      led_manager_(get_led_manager()),
      kernel_(std::move(kernel)),
      config_(std::move(config)),
      cpu_nr_(cpu_nr) {}

KalvoService::~KalvoService() = default;

bool KalvoService::is_ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

bool KalvoService::needs_reboot() {
  std::lock_guard<std::mutex> lock(mutex_);
  return need_reboot_;
}

bool KalvoService::gpu_asserted() const {
  return ipc_ && (std::atomic_ref<const std::int32_t>(ipc_->gpu_assert).load(std::memory_order_acquire) != 0 ||
                  std::atomic_ref<const std::uint8_t>(ipc_->gpu_assert_handled).load(std::memory_order_acquire) != 0);
}

grpc::Status KalvoService::gpu_engine_status(const char* prefix) const {
  if (!gpu_asserted()) return grpc::Status::OK;
  return refuse(grpc::StatusCode::FAILED_PRECONDITION, prefix, spdlog::level::err,
                "The GPU engine stopped on an assertion in this run; restart the service before changing drives "
                "or groups");
}

kvapi::DriveGroupState KalvoService::shown_dg_state(kvapi::DriveGroupState state) const {
  return gpu_asserted() && dg_state_is_active(state) ? kvapi::DGS_OFFLINE : state;
}

int KalvoService::init() {
  // The groups this start created in the kernel driver.
  std::vector<std::shared_ptr<KalvoDriveGroup>> started;
  // Whatever way the start ends early, what it completed is undone.
  ShutdownCleaner undo_on_failure;
  undo_on_failure.add([this] { undo_cleaner_->run(); });
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_) {
    undo_on_failure.dismiss();
    return -103;
  }
  const int result = start_steps(started, undo_on_failure);
  if (result == 0) {
    undo_on_failure.dismiss();
    ready_ = true;
    return 0;
  }
  // A reboot the GPU needs is told by its own text.
  if (!need_reboot_) {
    start_failure_.set_if_empty(fmt::format("the start failed with status {}", result));
    spdlog::error("Service not activated: {}; only status requests are served until this is mended and the "
                  "service is started again",
                  start_failure_.text());
  }
  return result;
}

int KalvoService::start_failed(int status, const std::string& cause) {
  start_failure_.set_if_empty(cause);
  return status;
}

int KalvoService::start_steps(std::vector<std::shared_ptr<KalvoDriveGroup>>& started,
                              ShutdownCleaner& undo_on_failure) {
  event_db_ = get_event_db();
  if (!event_db_) {
    spdlog::error("Failed to initialize event DB");
    return start_failed(-22, "Failed to initialize event DB");
  }
  undo_cleaner_->add([this] { event_db_.reset(); });
  cc_manager_ = get_cc_manager();
  if (!cc_manager_) {
    spdlog::error("Failed to initialize CC manager");
    return start_failed(-22, "Failed to initialize CC manager");
  }
  undo_cleaner_->add([this] { cc_manager_.reset(); });

  GpuEngine engine = start_gpu_engine(*kernel_, read_gpu_start_settings(),
                                      [](const std::shared_ptr<GPUDevice>&, const std::shared_ptr<DMASpace>& dma) {
                                        return init_device_tables(dma->pool_record(), dma->addr_offs());
                                      });
  if (engine.need_reboot) need_reboot_ = true;
  if (engine.status != 0)
    return start_failed(engine.status, fmt::format("the GPU engine could not be started (status {})", engine.status));
  if (need_reboot_) return -22;
  gpu_ = engine.gpu;
  undo_cleaner_->add([this] { gpu_.reset(); });
  dma_space_ = engine.dma;
  undo_cleaner_->add([this] { dma_space_.reset(); });
  undo_cleaner_->add([] { free_device_buffers(); });
  ipc_desc_ = engine.ipc_desc;
  ipc_ = engine.ipc;

  // The LED configuration: the stored one, unless there is none or it asks to
  // be imported afresh from the product folder.
  const auto& record = config_->record();
  if (!record.has_led_conf() || record.led_conf().auto_import()) {
    LedConfig fresh;
    if (load_led_config(fresh) == 0) {
      led_manager_->apply_config(fresh);
      config_->set_led_conf(fresh);
    }
  } else {
    led_manager_->apply_config(record.led_conf());
  }
  sleep_seconds(1);

  if (const int result = start_pds(); result != 0)
    return start_failed(result, fmt::format("some PD got error: {}", result));
  for (const auto& [guid, pd] : pds_) config_->update_pd(*pd);
  // A failed start leaves no group behind in the kernel driver.
  undo_on_failure.add([&started] {
    for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->stop();
  });
  if (const int result = restore_drive_groups(started); result != 0) return result;
  link_stripe_caches();
  store_config("Service: ");
  hotspare_manager_.load(pds_);

  {
    std::lock_guard<std::mutex> gpu_lock(gpu_mutex_);
    gpu_running_ = true;
    gpu_exited_ = false;
  }
  ipc::clear_assert_flags(*ipc_);
  assertion_noted_ = false;
  gpu_thread_handle_ = std::thread([this] { gpu_thread(); });
  worker_running_ = true;
  worker_exited_ = false;
  worker_thread_handle_ = std::thread([this] { worker_thread(); });
  if (!dgs_.empty()) kick_gpu_thread(false);
  return 0;
}

bool KalvoService::prepare_shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return true;
  if (gpu_asserted()) {
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  return check_vds_idle() == 0;
}

void KalvoService::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_) return;
  // After an assertion the kernels keep their state for the diagnostic report
  // and the gpu thread never ends: the service stays as it is (ready) for the
  // host's forced exit. The GPU can assert at any time until the kernels have
  // stopped, so this is asked again at every step that would wait for them.
  auto force_shutdown_required = [this] {
    if (!gpu_asserted()) return false;
    spdlog::warn("GPU Asserted: Force shutdown required.");
    return true;
  };
  if (force_shutdown_required()) return;
  spdlog::info("Service: stopping the worker and gpu threads");
  stop_worker(lock);
  if (force_shutdown_required()) return;

  remove_stripe_caches();
  kick_gpu_thread(true);
  if (force_shutdown_required()) return;
  if (gpu_thread_handle_.joinable()) gpu_thread_handle_.join();

  sync_lost_blocks(false);
  stop_drive_groups();
  cc_manager_->save_task();
  store_config("Service: ");
  // The links and queues point into the groups and drives going now.
  cache_users_.clear();
  vd_caches_.clear();
  dg_destroy_queue_.clear();
  new_members_.clear();
  removed_pds_.clear();
  dgs_.clear();
  release_pds();
  ready_ = false;
  undo_cleaner_->run();
}

void KalvoService::stop_worker(std::unique_lock<std::mutex>& lock) {
  {
    std::lock_guard<std::mutex> wait_lock(worker_wait_mutex_);
    worker_running_ = false;
  }
  worker_wake_cv_.notify_all();
  // The worker may wait for the service mutex: it is released around the join.
  if (lock.owns_lock()) lock.unlock();
  if (worker_thread_handle_.joinable()) worker_thread_handle_.join();
  lock.lock();
}

bool KalvoService::finish_after_assertion(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> wait_lock(worker_wait_mutex_);
    worker_running_ = false;
  }
  worker_wake_cv_.notify_all();
  // The worker may be writing the report: it finishes that first. A worker
  // that does not end in time is left to the process's end.
  {
    std::unique_lock<std::mutex> wait_lock(worker_wait_mutex_);
    if (!worker_exit_cv_.wait_for(wait_lock, limit, [this] { return worker_exited_; })) {
      spdlog::error("worker thread did not end within {} s; leaving without the diagnostic report",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      return false;
    }
  }
  if (worker_thread_handle_.joinable()) worker_thread_handle_.join();
  // The assertion came after the worker's last look: the report is written here.
  if (gpu_) gpu_->select_device();
  write_diag_report();
  return true;
}

}  // namespace kalvo
