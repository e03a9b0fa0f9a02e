#pragma once

// The two ways into the Opal client: whether a self-encrypting drive behind a
// physical-drive instance is locked, and unlocking its global locking range.
// Each call builds its own device object for the one call and drops it after.

#include <cstdint>
#include <string>

#include "device/kernel_interface.h"

namespace kalvo {

// Runs Level 0 Discovery on the drive. 0 with `locked` set to the drive's
// lock state (a drive without the Locking feature is not locked); -13 when
// Discovery failed (`locked` is then left as it was).
int sed_is_locked(KernelInterface& kernel, std::int32_t instance, bool& locked);

// Unlocks the global locking range with the key text when the drive is
// locked. 0 when the drive was not locked (nothing but Discovery is sent) or
// is unlocked now; -13 on any failure. The key is never logged.
int sed_unlock(KernelInterface& kernel, std::int32_t instance, const std::string& key);

}  // namespace kalvo
