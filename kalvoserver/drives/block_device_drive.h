// Any block device named by its device path ("kalvo.blk:" followed by the
// path), taken by the kernel driver as a block device.
#pragma once

#include "drives/kernel_block_drive.h"

namespace kalvo {

class BlockDeviceDrive : public KernelBlockDrive {
 public:
  static constexpr const char* kPrefix = "kalvo.blk:";

  // Only stores the fields; the factory runs setup.
  using KernelBlockDrive::KernelBlockDrive;

  // Waits up to timeout_ms (one try a second) for the device to report a size.
  int setup(int mode) override;

  bool get_type_flag() override { return kind_flag_; }
  int dealloc() override { return kPdNotSupported; }
  int get_vwc(bool&) override { return kPdNotSupported; }
  int set_vwc(bool) override { return kPdNotSupported; }
  int hot_plugged() override;

 private:
  bool kind_flag_ = false;
};

}  // namespace kalvo
