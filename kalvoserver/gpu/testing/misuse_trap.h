// For programs whose report is a crash (the fuzz harnesses): every misuse of
// the emulated GPU (a device address that is nothing, a host range never
// registered) ends the process at once.
#pragma once

namespace kalvo::testing {

// Replaces the emulated GPU's misuse handler for the rest of the process.
void trap_on_gpu_misuse();

}  // namespace kalvo::testing
