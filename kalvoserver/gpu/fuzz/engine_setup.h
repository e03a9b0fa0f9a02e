// The engine objects the GPU harnesses share for the whole process: the
// simulated machine, the kernel driver's channel and GPU device 0 on the
// emulated GPU, whose misuse (an address that is nothing, a host range never
// registered) ends the run as a crash.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>

#include "device/kalvo_handle.h"
#include "device/kernel_interface.h"
#include "fuzz_support.h"
#include "gpu/gpu_device.h"
#include "gpu/testing/misuse_trap.h"

namespace kalvo::fuzzing {

struct Engine {
  KernelInterface kernel;
  std::shared_ptr<GPUDevice> gpu;
};

inline Engine& engine() {
  static Engine* e = [] {
    init_fuzz_process(1);
    kalvo::testing::trap_on_gpu_misuse();
    auto* made = new Engine;  // lives as long as the process
    made->kernel = KernelInterface(open_kernel_interface());
    made->gpu = create_gpu_device(made->kernel, 0);
    if (!made->gpu) __builtin_trap();
    return made;
  }();
  return *e;
}

// The input as a driver description: cut to the record's size or zero-filled.
template <typename Record>
int record_from_input(Record& record, const std::uint8_t* data, std::size_t size) {
  record = Record{};
  if (size > 0) std::memcpy(&record, data, std::min(size, sizeof record));
  return 0;
}

}  // namespace kalvo::fuzzing
