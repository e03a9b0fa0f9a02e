/*
 * Forwards the engine's calls to the GPUDevice it holds, except the multiprocessor count, which is
 * a process-wide value that create_gpu_device stores.
 */
#include "gpu/engine_device.h"

#include "gpu/gpu_device.h"

namespace kalvo {

int GpuDeviceEngine::select_device() { return gpu_.select_device(); }
unsigned GpuDeviceEngine::read_clock() { return gpu_.read_clock(); }
void GpuDeviceEngine::set_locked_clocks(unsigned mhz) { gpu_.set_locked_clocks(mhz); }
int GpuDeviceEngine::multiprocessor_count() const { return gpu_multiprocessor_count(); }
std::uint8_t* GpuDeviceEngine::event_buffer() { return gpu_.event_buffer(); }

}  // namespace kalvo
