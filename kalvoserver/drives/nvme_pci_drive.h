// A local NVMe controller moved to the product's kernel driver and driven by
// the GPU: the GPU writes the controller's doorbells (mapped into GPU address
// space, or forwarded by the kernel driver) and its I/O queues live in the DMA
// space. The drive's guid is its NQN. Every drive that bound and unlocked runs
// a SMART worker (smart_worker.h).
#pragma once

#include <memory>
#include <string>

#include "drives/physical_drive.h"
#include "drives/smart_worker.h"

namespace kalvo {

// How often init_drive asks the driver for the record: one try a second for
// the drive's time-out, at least 20.
std::uint32_t nvme_query_tries(std::uint32_t timeout_ms);
// The log line of the first capability check the record fails, or empty when
// the controller is usable: MDTS of at least 32 pages, MPSMIN 0, a queue length
// exponent of at least 8, 4 I/O queues or more, 512- or 4096-byte blocks.
std::string nvme_capability_refusal(const NVMeDriveInfo& info, const std::string& guid);
// The log line refusing a controller whose doorbells, at the stride the
// record gives, do not all lie in the one 4096-byte doorbell page that is
// mapped for the GPU (the queues the service uses: qid 1 up to the record's
// queue count + 1, at most 65); empty when they fit. Forwarded doorbells are
// written at a 4-byte stride and always fit.
std::string nvme_doorbell_refusal(const NVMeDriveInfo& info, const std::string& guid, bool forwarded);
// The data area of a drive of `size` sectors: `restricted` when non-zero and
// not larger, rounded down to a multiple of 8.
std::uint64_t nvme_data_sectors(std::uint64_t size, std::uint64_t restricted);

class NVMePCIDrive : public KalvoPhysicalDrive {
 public:
  // Binds the controller and sets the drive up (init_drive, unlock_sed), then
  // starts the SMART worker; failures leave the drive PDS_MISSING.
  NVMePCIDrive(const KernelInterface& kernel, std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu,
               std::shared_ptr<KalvoLedManager> led_manager, IPCPage* ipc_page, const PhysicalDriveConfig& config);
  ~NVMePCIDrive() override;

  PageDesc get_dbl_addr() override;
  std::uint32_t get_dbl_stride() override;
  bool get_type_flag() override { return false; }
  void setup_dblfwd() override;
  void clear_dblfwd() override;
  void update_led() override;
  int reset_device() override;
  int dealloc() override;
  int disable_ctrl() override;
  bool check_smart() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int get_nsid() override { return nsid_; }
  int internal_io(InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;

  // Queries the driver's record of the drive (with a bounded wait for it to
  // become ready), checks its capabilities and takes its geometry, slot and a
  // first SMART snapshot; `mode` goes to update_state. A refused drive is
  // unbound again and missing, and the result is kPdRefused.
  static constexpr int kPdRefused = 1;
  int init_drive(int mode);
  // Releases SMART polling.
  void resume_smart() { smart_.resume(); }

  const NVMeDriveInfo& drive_info() const { return drive_info_; }
  std::uint64_t caps() const { return caps_; }
  const PageDesc& dbl_map() const { return dbl_map_; }
  const SmartWorker& smart_worker() const { return smart_; }

 private:
  void refuse_drive();
  void take_smart_snapshot();
  void unmap_doorbells();

  std::int32_t nsid_ = -1;
  // The controller's path on our driver as the bind found it, for the first
  // init_drive only.
  std::string bound_path_;
  NVMeDriveInfo drive_info_{};
  PageDesc dbl_map_;
  std::uint64_t caps_ = 0;
  // The instance doorbell forwarding was last set up for, -1 for none.
  std::int32_t dblfwd_instance_ = -1;
  SmartWorker smart_;
};

// The volatile write cache of an NVMe device at `devpath` with capability
// bits `caps`, shared by the NVMe kinds: not there reads as off, and cannot be
// switched (kPdNotSupported). A successful switch records itself in
// PDF_VWC_OFF of `flags`.
int nvme_drive_get_vwc(std::uint64_t caps, const std::string& devpath, std::int32_t pd_id, bool& enabled);
int nvme_drive_set_vwc(std::uint64_t caps, const std::string& devpath, std::int32_t pd_id, bool enabled,
                       std::uint32_t& flags);

// Updates the slot LED of an NVMe PCIe or SCSI drive: locate while
// PDF_LOCATING is set, else the pattern of its state.
void show_drive_led(KalvoLedManager* led_manager, const LedTarget& target, bool locating);

}  // namespace kalvo
