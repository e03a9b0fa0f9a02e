/*
 * Finds a block device by the path after the guid's prefix, waits for it to report a size and
 * hands it to the kernel driver.
 */
#include "drives/block_device_drive.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/disk_interfaces.h"
#include "device/os_util.h"

namespace kalvo {

int BlockDeviceDrive::setup(int mode) {
  forget_device();
  const std::size_t prefix = std::strlen(kPrefix);
  if (guid_.size() < prefix) return fail_setup(-22);
  devpath_ = guid_.substr(prefix);
  std::uint64_t size = 0;
  // Rounds up to whole seconds: 2500 ms gives 3 tries, and 0 gives none, so setup then fails with
  // -22 without asking for the size.
  const std::uint32_t tries = timeout_ms_ / 1000 + (timeout_ms_ % 1000 != 0 ? 1 : 0);
  for (std::uint32_t i = 0; i < tries; ++i) {
    if (get_disk_size(devpath_, size) == 0 && size != 0) break;
    size = 0;
    sleep_seconds(1);
  }
  if (size == 0) return fail_setup(-22);
  if (int rc = take_block_device(size, mode, -22); rc != 0) return rc;
  model_ = "KALVO_Generic_Blk";
  return 0;
}

int BlockDeviceDrive::hot_plugged() {
  if (int rc = setup(kPdRederive); rc != 0) return rc;
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id_, guid_, devpath_,
               pd_state_text(state_), nr_queues_, queue_len_);
  return 0;
}

}  // namespace kalvo
