// The device code as the CUDA runtime knows it: the host-side entry of each
// kernel and the address of each device variable that the host names by id.
// Null while no device code is linked into the CUDA backend; a launch of such
// a kernel then fails with invalid_device_function and a symbol call with
// invalid_symbol.
#pragma once

#include "gpu/gpu_ids.h"

namespace kalvo::platform::gpu::cuda {

const void* kernel_entry(KernelId kernel);
const void* symbol_address(DeviceVar var);

}  // namespace kalvo::platform::gpu::cuda
