/*
 * Installs a handler that ignores the misuse message and executes a trap.
 */
#include "gpu/testing/misuse_trap.h"

#include <string>

#include "gpu/emulated_device.h"

namespace kalvo::testing {

void trap_on_gpu_misuse() {
  platform::gpu::emu::set_misuse_handler([](const std::string&) { __builtin_trap(); });
}

}  // namespace kalvo::testing
