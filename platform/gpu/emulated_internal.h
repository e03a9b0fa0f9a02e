// Pieces of the emulated GPU shared by its sources; not for other code.
#pragma once

#include <cstdint>
#include <optional>

#include "gpu/emulated_device.h"

namespace kalvo::platform::gpu::emu {

struct KernelEntry {
  HostKernel body;
  KernelAttributes attributes;
};

std::optional<KernelEntry> find_kernel(KernelId id);

// Runs a kernel body with KernelContext::current() set: success, or the error
// of the fault that ended it.
CudaError run_kernel(const HostKernel& body, KernelContext& context);

// Adds the CPU time of the calling thread over its own life to
// machine_cpu_ns() while count_machine_cpu is on: held around each call by
// which a kernel body waits for or signals the simulated machine. A call
// that never sleeps (a doorbell's store, a signal) takes all its time on its
// CPU: it is timed by the steady clock, which costs no system call. The
// thread's own CPU clock is a system call, two per doorbell, and counting
// the doorbells' by it had cost the device code's thread as much again.
class MachineCpu {
 public:
  enum class Call { may_sleep, never_sleeps };
  explicit MachineCpu(Call call = Call::may_sleep);
  ~MachineCpu();
  MachineCpu(const MachineCpu&) = delete;
  MachineCpu& operator=(const MachineCpu&) = delete;

 private:
  Call call_;
  std::int64_t start_ns_ = -1;
};

}  // namespace kalvo::platform::gpu::emu
