// A SCSI or SATA disk named by its WWID, taken by the kernel driver as a
// block device.
#pragma once

#include "drives/kernel_block_drive.h"

namespace kalvo {

class SCSIDrive : public KernelBlockDrive {
 public:
  // Only stores the fields; the factory runs setup.
  using KernelBlockDrive::KernelBlockDrive;
  // Returns the slot LED to normal.
  ~SCSIDrive() override;

  int setup(int mode) override;

  bool get_type_flag() override { return kind_flag_; }
  void update_led() override;
  int dealloc() override { return kPdNotSupported; }
  // This platform can neither read nor switch a SCSI disk's write cache.
  int get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  int set_vwc(bool) override { return 0; }
  int hot_plugged() override;

 private:
  bool kind_flag_ = false;
};

}  // namespace kalvo
