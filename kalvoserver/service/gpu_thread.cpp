// The gpu thread and its kick: the kernels are relaunched on the state staged
// under the service mutex, and the kicker waits for the acknowledgement.
#include <spdlog/spdlog.h>

#include "service/kalvo_service.h"
#include "gpu/engine_device.h"
#include "gpu/gpu_device.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

void KalvoService::kick_gpu_thread(bool shutdown) {
  std::unique_lock<std::mutex> gpu_lock(gpu_mutex_);
  if (!gpu_running_) return;
  // After a GPU assertion the launcher keeps the kernels' state for the
  // diagnostic report and never acknowledges again.
  if (gpu_asserted()) {
    spdlog::warn("kick gpu thread: GPU asserted, nothing relaunched");
    return;
  }
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_running_ = false;
  const std::uint64_t wanted = ipc::raise_requested_version(*ipc_);
  gpu_kick_cv_.notify_all();
  gpu_ack_cv_.wait(gpu_lock, [&] {
    return gpu_exited_ || ipc::applied_version(*ipc_) >= wanted || gpu_asserted();
  });
  spdlog::debug("kick gpu thread End");
}

void KalvoService::gpu_thread() {
  spdlog::info("gpu thread: started");
  gpu_->select_device();
  GpuDeviceEngine engine(*gpu_);
  std::unique_lock<std::mutex> gpu_lock(gpu_mutex_);
  while (gpu_running_) {
    const std::uint64_t requested = ipc::requested_version(*ipc_);
    const std::uint64_t applied = ipc::applied_version(*ipc_);
    if (requested == applied) {
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", requested, applied);
      gpu_->flush_unmap_queue();
      gpu_kick_cv_.wait(gpu_lock);
      continue;
    }
    spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel", applied, requested);
    ipc::copy_staged_to_active(*ipc_);
    ipc::set_applied_version(*ipc_, requested);
    spdlog::debug("gpu thread: launch gpu kernel");
    run_gpu_kernels(engine, gpu_lock, gpu_kick_cv_, gpu_ack_cv_, ipc_desc_, cpu_nr_, pd_qp_nr_, {});
    spdlog::debug("gpu thread: gpu kernel exited");
    gpu_->flush_unmap_queue();
  }
  gpu_exited_ = true;
  gpu_ack_cv_.notify_all();
  spdlog::info("gpu thread: exited");
}

}  // namespace kalvo
