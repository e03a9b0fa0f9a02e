/*
 * Stands in for a physical drive with nothing behind it but an id: the constructor takes one from
 * the kernel interface, fills in fixed queue values and a size, and leaves the state to be
 * derived. The id stays in instance_, which get_dbl_addr uses to find the page and the destructor
 * hands back.
 */
#include "drives/fake_drive.h"

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "gpu/dma_space.h"

namespace kalvo {

FakeDrive::FakeDrive(const KernelInterface& kernel, std::shared_ptr<DMASpace> dma_space,
                     std::shared_ptr<GPUDevice> gpu, std::shared_ptr<KalvoLedManager> led_manager,
                     IPCPage* ipc_page, const PhysicalDriveConfig& config)
    : KalvoPhysicalDrive(kernel, std::move(dma_space), std::move(gpu), std::move(led_manager), ipc_page, config) {
  const int id = kernel_.kernel_alloc_id();
  if (id < 0) {
    update_state(kPdForceMissing);
    return;
  }
  instance_ = id;
  devpath_ = "kalvodev:fake" + std::to_string(pd_id_);
  model_ = "KALVO_Fake_PD";
  // A restriction of 0 or above kMaxDataSectors counts as none, so the drive gets the full
  // maximum.
  const std::uint64_t sectors =
      restricted_nr_sects_ >= 1 && restricted_nr_sects_ <= kMaxDataSectors ? restricted_nr_sects_ : kMaxDataSectors;
  // Rounds down to whole groups of 8 sectors: 1001 becomes 1000.
  data_sectors_ = sectors / 8 * 8;
  nr_queues_ = 65;
  queue_len_ = 9;
  lba_shift_ = 9;
  update_state(kPdDerive);
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id_, guid_, pd_state_text(state_), nr_queues_,
               queue_len_);
}

FakeDrive::~FakeDrive() {
  if (missing()) return;
  kernel_.kernel_free_id(static_cast<std::uint32_t>(instance_));
  spdlog::info("PD{} destroyed", pd_id_);
}

PageDesc FakeDrive::get_dbl_addr() {
  return dma_space_ && instance_ >= 0 ? dma_space_->get_pd_dbl_page(instance_) : PageDesc{};
}

int FakeDrive::dealloc() {
  spdlog::debug("PD{} supports fake dealloc", pd_id_);
  return 0;
}

}  // namespace kalvo
