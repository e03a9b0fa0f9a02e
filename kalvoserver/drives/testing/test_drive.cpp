/*
 * Plugging and unplugging pass through update_state like any other state change, while the
 * scripted device operations draw their results from queues filled by the test.
 */
#include "drives/testing/test_drive.h"

namespace kalvo::testing {

TestDrive::TestDrive(const PhysicalDriveConfig& config, IPCPage* ipc_page,
                     std::shared_ptr<KalvoLedManager> led_manager)
    : KalvoPhysicalDrive(KernelInterface(), nullptr, nullptr, std::move(led_manager), ipc_page, config) {}

int TestDrive::hot_plugged() {
  if (!missing()) return kPdAlreadyInState;
  return update_state(kPdRederive) >= 0 ? 0 : -1;
}

int TestDrive::hot_removed() {
  if (missing()) return kPdAlreadyInState;
  update_state(kPdForceMissing);
  // Cleared after the state change, so update_state still runs with the old instance number.
  instance_ = -1;
  return 0;
}

int TestDrive::next(std::deque<int>& results, int& calls) {
  // Counted before the empty check, so calls made after the script has run out still show in the
  // counter.
  ++calls;
  if (results.empty()) return 0;
  const int rc = results.front();
  results.pop_front();
  return rc;
}

PhysicalDriveConfig test_drive_config(std::int32_t pd_id, const std::string& guid, PhysicalDriveType type,
                                      std::uint32_t flags, std::uint32_t timeout_ms) {
  PhysicalDriveConfig config;
  config.set_pd_id(pd_id);
  config.set_dg_id(-1);
  config.set_guid(guid);
  config.set_flags(flags);
  config.set_rebuild_pos(kNoRebuild);
  config.set_pd_type(type);
  config.set_timeout_ms(timeout_ms);
  return config;
}

}  // namespace kalvo::testing
