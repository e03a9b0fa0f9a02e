// Pieces of the emulated GPU shared by its sources; not for other code.
#pragma once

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

}  // namespace kalvo::platform::gpu::emu
