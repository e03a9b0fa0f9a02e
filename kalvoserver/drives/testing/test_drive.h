// A drive kind for tests of the base class and of code that holds drives
// (drive groups, the service): no hardware, every kind operation answers from
// fields the test sets, and counts its calls.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "drives/physical_drive.h"

namespace kalvo::testing {

class TestDrive : public KalvoPhysicalDrive {
 public:
  // A drive with the record's fields and no services (no DMA space, GPU, LED
  // manager); `ipc_page` may be null.
  explicit TestDrive(const PhysicalDriveConfig& config, IPCPage* ipc_page = nullptr,
                     std::shared_ptr<KalvoLedManager> led_manager = nullptr);

  PageDesc get_dbl_addr() override { return doorbells; }
  std::uint32_t get_dbl_stride() override { return 4; }
  bool get_type_flag() override { return type_flag; }
  void update_led() override { ++led_updates; }
  // Each call takes the front of the scripted results (0 once they run out).
  int reset_device() override { return next(reset_results, reset_calls); }
  int disable_ctrl() override { return next(disable_results, disable_calls); }
  int dealloc() override { return 0; }
  int get_vwc(bool& enabled) override {
    enabled = vwc_enabled;
    return 0;
  }
  int set_vwc(bool enabled) override {
    ++set_vwc_calls;
    vwc_enabled = enabled;
    return 0;
  }
  int internal_io(InternalIoRequest&) override { return kPdNotSupported; }
  int hot_plugged() override;
  int hot_removed() override;

  // Test hooks on the base's fields.
  void set_instance(std::int32_t instance) { instance_ = instance; }
  void set_geometry(std::int32_t nr_queues, std::uint64_t data_sectors) {
    nr_queues_ = nr_queues;
    data_sectors_ = data_sectors;
  }
  void set_dma_space(std::shared_ptr<DMASpace> dma) { dma_space_ = std::move(dma); }
  // The queue length exponent and LBA shift the drive group stages for it.
  void set_queue_geometry(std::int32_t queue_len, std::int32_t lba_shift) {
    queue_len_ = queue_len;
    lba_shift_ = lba_shift;
  }

  PageDesc doorbells;
  bool type_flag = false;
  bool vwc_enabled = true;
  int led_updates = 0, reset_calls = 0, disable_calls = 0, set_vwc_calls = 0;
  std::deque<int> reset_results, disable_results;

 private:
  static int next(std::deque<int>& results, int& calls);
};

// A record for tests: the given id, kind, flags and timeout, no drive group,
// no rebuild.
PhysicalDriveConfig test_drive_config(std::int32_t pd_id, const std::string& guid,
                                      PhysicalDriveType type = kvapi::PDT_FAKE, std::uint32_t flags = 0,
                                      std::uint32_t timeout_ms = 0);

}  // namespace kalvo::testing
