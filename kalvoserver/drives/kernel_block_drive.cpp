/*
 * Wraps a disk in a block device of the kernel driver, then resets it, moves data and gives it up
 * again. A derived class clears the old state, finds the path and size, and hands both to the
 * shared end of the set-up, which keeps the instance number the driver returns. Reset and destroy
 * name the device by that instance, while internal I/O goes to the disk by its path.
 */
#include "drives/kernel_block_drive.h"

#include <spdlog/spdlog.h>

#include "device/file_util.h"
#include "gpu/dma_space.h"

namespace kalvo {

KernelBlockDrive::~KernelBlockDrive() {
  // A drive that hot_removed made missing has had its device destroyed there, so it is not
  // destroyed twice.
  if (!missing()) kernel_.kernel_blk_destroy(static_cast<std::uint32_t>(instance_));
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

PageDesc KernelBlockDrive::get_dbl_addr() {
  return dma_space_ && instance_ >= 0 ? dma_space_->get_pd_dbl_page(instance_) : PageDesc{};
}

void KernelBlockDrive::forget_device() {
  instance_ = -1;
  nr_queues_ = 0;
  queue_len_ = 0;
  lba_shift_ = 0;
  data_sectors_ = 0;
}

int KernelBlockDrive::fail_setup(int rc) {
  // The status passes through unchanged, so a caller can give 0 to leave the drive missing without
  // reporting an error.
  update_state(kPdForceMissing);
  return rc;
}

int KernelBlockDrive::take_block_device(std::uint64_t size, int mode, int create_failure) {
  if (size < kMinDeviceBytes) {
    spdlog::error("PD{} size too small: {}", pd_id_, size);
    return fail_setup(-22);
  }
  blk_request_ = BlkCreateRecord{};
  blk_request_.nr_queues = kBlockQueues;
  // The record was just zeroed and its last path byte is kept out of the fill, so the path stays
  // NUL-terminated.
  if (fill_text_field(blk_request_.device_path, sizeof blk_request_.device_path - 1, devpath_) != 0)
    return fail_setup(-22);
  if (int rc = kernel_.kernel_blk_create(blk_request_); rc != 0) return fail_setup(create_failure ? create_failure : rc);
  instance_ = static_cast<std::int32_t>(blk_request_.instance);
  nr_queues_ = kBlockQueues;
  queue_len_ = 9;
  lba_shift_ = 9;
  // The minimum size checked above keeps this subtraction from wrapping; a device of exactly 128
  // MiB leaves 131072 sectors.
  std::uint64_t sectors = (size - kMetadataReserveBytes) / 512;
  whole_data_sectors_ = sectors / 8 * 8;
  // A restriction only shrinks the data area: 1001 sectors become 1000, while one beyond the
  // device is ignored.
  if (restricted_nr_sects_ != 0 && restricted_nr_sects_ < sectors) sectors = restricted_nr_sects_;
  data_sectors_ = sectors / 8 * 8;
  update_state(mode);
  return 0;
}

int KernelBlockDrive::reset_device() {
  const int rc = kernel_.kernel_blk_reset(static_cast<std::uint32_t>(dg_id_), static_cast<std::uint32_t>(instance_));
  if (rc != 0) {
    spdlog::error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int KernelBlockDrive::internal_io(InternalIoRequest& request) {
  if (request.type != kInternalRead && request.type != kInternalWrite) {
    spdlog::error("Unknown internal req type {}", request.type);
    return -1;
  }
  // disk_rw_at moves at most 4 GiB - 1 at once; the metadata area is far smaller.
  if (request.length > 0xFFFFFFFFull) {
    spdlog::error("PD{}: Failed to do internal IO: {}", pd_id_, -22);
    return -22;
  }
  const int rc = disk_rw_at(devpath_, reinterpret_cast<void*>(request.buffer), request.offset,
                            static_cast<std::uint32_t>(request.length), request.type == kInternalRead);
  if (rc != 0) spdlog::error("PD{}: Failed to do internal IO: {}", pd_id_, rc);
  return rc;
}

int KernelBlockDrive::hot_removed() {
  if (missing()) {
    spdlog::warn("PD{}/{} hotremoved in missing state", pd_id_,
                 field_text(blk_request_.device_path, sizeof blk_request_.device_path));
    return kPdAlreadyInState;
  }
  update_state(kPdForceMissing);
  // The destroy needs the old instance, so it comes before the field is set to -1.
  kernel_.kernel_blk_destroy(static_cast<std::uint32_t>(instance_));
  instance_ = -1;
  blk_request_ = BlkCreateRecord{};
  return 0;
}

}  // namespace kalvo
