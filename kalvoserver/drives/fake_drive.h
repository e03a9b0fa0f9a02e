// A drive without hardware: the kernel driver only hands out an instance
// number for it. Its guid is "kalvo.fake:" followed by any text.
#pragma once

#include "drives/physical_drive.h"

namespace kalvo {

class FakeDrive : public KalvoPhysicalDrive {
 public:
  static constexpr const char* kPrefix = "kalvo.fake:";
  static constexpr std::uint64_t kMaxDataSectors = 2147483648ull;

  // Takes a driver id and sets the drive up; without an id it is missing.
  FakeDrive(const KernelInterface& kernel, std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu,
            std::shared_ptr<KalvoLedManager> led_manager, IPCPage* ipc_page, const PhysicalDriveConfig& config);
  // Returns the driver id unless the drive is missing.
  ~FakeDrive() override;

  PageDesc get_dbl_addr() override;
  std::uint32_t get_dbl_stride() override { return 4; }
  bool get_type_flag() override { return false; }
  int dealloc() override;
  int get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  int set_vwc(bool) override { return kPdNotSupported; }
  int internal_io(InternalIoRequest&) override { return kPdNotSupported; }
  int hot_plugged() override { return kPdNotSupported; }
  int hot_removed() override { return kPdNotSupported; }
};

}  // namespace kalvo
