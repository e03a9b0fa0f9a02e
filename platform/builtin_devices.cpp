/*
 * Runs three registrations in a fixed order under std::call_once; concurrent callers wait until
 * the first has finished them.
 */
#include "builtin_devices.h"

#include <mutex>

#include "devices/nvme_drivers.h"
#include "devices/storage_devices.h"
#include "kdriver/kdriver.h"

namespace kalvo::platform {

void ensure_builtin_devices() {
  static std::once_flag once;
  std::call_once(once, [] {
    kdriver::register_kdriver_devices();
    register_storage_devices();
    register_nvme_driver_catalogue();
  });
}

}  // namespace kalvo::platform
