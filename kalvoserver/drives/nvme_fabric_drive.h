// An NVMe namespace that Windows serves as a disk (not a local controller on
// the kernel driver), named by its namespace WWID and taken by the kernel
// driver as a block device.
#pragma once

#include "drives/kernel_block_drive.h"

namespace kalvo {

class NVMeFabricDrive : public KernelBlockDrive {
 public:
  // Only stores the fields; the factory runs setup.
  using KernelBlockDrive::KernelBlockDrive;

  // An identifier the disk table does not know leaves the drive missing with
  // result 0.
  int setup(int mode) override;

  bool get_type_flag() override { return false; }
  int dealloc() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int hot_plugged() override;

  std::uint64_t caps() const { return caps_; }
  std::int32_t nsid() const { return nsid_; }

 private:
  std::uint64_t caps_ = 0;
  std::int32_t nsid_ = -1;
};

}  // namespace kalvo
