// Drives and disks coming and going, as the device notifications report them.
#include <spdlog/spdlog.h>

#include "service/kalvo_service.h"

namespace kalvo {

void KalvoService::handle_pd_error(std::uint32_t code, const std::string& nqn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return;
  spdlog::debug("drive event {} for {}: no drive of this service", code, nqn);
}

void KalvoService::handle_disk_removed(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return;
  spdlog::debug("disk removed: {}", path);
}

void KalvoService::handle_nvme_subsys_added(const std::string& nqn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return;
  spdlog::debug("NVMe subsystem added: {}", nqn);
}

void KalvoService::handle_disk_added(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_) return;
  spdlog::debug("disk added: {}", path);
}

}  // namespace kalvo
