// The machine's own devices: every stand-in that shows devices in the device
// tree (win/setupapi.h) or opens device paths (win/file.h) registers itself
// here, once per process, before the first enumeration or open. Add a new
// device family by adding its register function to builtin_devices.cpp.
#pragma once

namespace kalvo::platform {

// Registers the built-in device providers and openers; safe to call from any
// thread, any number of times.
void ensure_builtin_devices();

}  // namespace kalvo::platform
