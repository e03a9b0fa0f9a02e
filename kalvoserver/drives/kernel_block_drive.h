// The drive kinds over a whole disk that Windows already knows, which the
// kernel driver wraps as a block device on request (IOCTL_BLK_CREATE): SCSI
// disks, NVMe-oF namespaces and generic block devices. They share the end of
// their set-up, the reset, the raw-disk internal I/O, the hot removal and the
// release of the driver's block device.
#pragma once

#include "drives/physical_drive.h"

namespace kalvo {

class KernelBlockDrive : public KalvoPhysicalDrive {
 public:
  // Below this many bytes a device is refused.
  static constexpr std::uint64_t kMinDeviceBytes = 134217728;
  // The last 64 MiB of the device hold the metadata area.
  static constexpr std::uint64_t kMetadataReserveBytes = 67108864;
  static constexpr std::uint32_t kBlockQueues = 65;

  using KalvoPhysicalDrive::KalvoPhysicalDrive;
  // Destroys the driver's block device unless the drive is missing.
  ~KernelBlockDrive() override;

  // Finds the device and takes it as a block device; `mode` goes to
  // update_state. 0 or a negative status; the drive is missing after any
  // failure.
  virtual int setup(int mode) = 0;

  PageDesc get_dbl_addr() override;
  std::uint32_t get_dbl_stride() override { return 4; }
  int reset_device() override;
  int internal_io(InternalIoRequest& request) override;
  // Its internal I/O goes through the disk path, which moves reads and writes
  // only.
  bool flushes_internally() const override { return false; }
  int hot_removed() override;

  const BlkCreateRecord& blk_request() const { return blk_request_; }

 protected:
  // Clears instance and geometry before a set-up.
  void forget_device();
  // The common end of a set-up over the device at `devpath_` of `size` bytes:
  // 0, or `create_failure` (or the request's status when it is 0) when the
  // driver refuses the block device, -22 for a device under 128 MiB.
  int take_block_device(std::uint64_t size, int mode, int create_failure);
  int fail_setup(int rc);

  BlkCreateRecord blk_request_{};
};

}  // namespace kalvo
