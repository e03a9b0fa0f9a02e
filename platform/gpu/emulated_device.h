// What the emulated GPU offers its tests beside the host build's kernel
// interface (gpu/host_kernel.h): the misuse report that makes a wrong device
// address a loud failure.
#pragma once

#include <functional>
#include <string>

#include "gpu/host_kernel.h"

namespace kalvo::platform::gpu::emu {

// The host build's kernel interface, as the emulated GPU's own code names it.
using gpu::DeviceFault;
using gpu::HostKernel;
using gpu::KernelAttributes;
using gpu::KernelContext;
using gpu::KernelDevice;
using gpu::register_kernel;
using gpu::unregister_kernel;

// A misuse is a call that a real GPU would answer with an error or a fault
// and that is always a bug of ours: a device address that is nothing, a host
// address that was never registered. The emulated GPU logs each at error level
// and passes it to the handler, through which tests turn it into a failure.
using MisuseHandler = std::function<void(const std::string& what)>;
MisuseHandler set_misuse_handler(MisuseHandler handler);  // returns the previous one
void report_misuse(const std::string& what);

}  // namespace kalvo::platform::gpu::emu
