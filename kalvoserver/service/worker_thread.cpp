// The worker thread: the once-a-second step of the running service.
#include <chrono>

#include "service/kalvo_service.h"
#include "clock/clock.h"
#include "gpu/gpu_device.h"

namespace kalvo {

void KalvoService::worker_thread() {
  if (gpu_) gpu_->select_device();
  auto last_step = platform::steady_now();
  for (;;) {
    {
      std::unique_lock<std::mutex> wait_lock(worker_wait_mutex_);
      if (!worker_running_) break;
      platform::wait_ms(worker_wake_cv_, wait_lock, 1000);
      if (!worker_running_) break;
    }
    // A busy service mutex is waited for only when the last step is over 3 s old.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (platform::steady_now() - last_step <= std::chrono::seconds(3)) continue;
      lock.lock();
      if (!worker_running_) break;
    }
    last_step = platform::steady_now();
    ++worker_ticks_;
  }
}

}  // namespace kalvo
