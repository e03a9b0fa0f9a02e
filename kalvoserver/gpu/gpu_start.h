// The GPU steps of the service start: the driver-model check, the GPU device,
// the DMA space and the IPCPage, in that order. The service calls this under
// its mutex and owns what it answers.
#pragma once

#include <functional>
#include <memory>

#include "device/kernel_interface.h"
#include "gpu/dma_space.h"
#include "gpu/gpu_device.h"
#include "gpu/ipc_page.h"
#include "gpu/page_desc.h"

namespace kalvo {

struct GpuStartSettings {
  bool tcc = true;     // the "tcc" server setting: switch the GPU to TCC first
  int cuda_index = 0;  // the GPU the service drives
};

// The settings as the server settings file gives them now.
GpuStartSettings read_gpu_start_settings();

struct GpuEngine {
  int status = 0;             // 0, or the status the service start fails with
  bool need_reboot = false;   // the driver model was switched; the switch needs a reboot
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  PageDesc ipc_desc;          // the IPCPage's descriptor
  IPCPage* ipc = nullptr;     // its host address
};

// Runs after the DMA space exists and before the IPCPage is reset: the device
// tables are copied to the GPU here. Non-zero fails the start.
using DeviceTablesStep = std::function<int(const std::shared_ptr<GPUDevice>&, const std::shared_ptr<DMASpace>&)>;

// In order: when settings.tcc, set_tcc_mode (false, or a switch that needs a
// reboot, stops the start with -22); create_gpu_device ("Failed to get GPU
// device", -22); create_dma_space ("Failed to setup host DMA memory", -12);
// `device_tables` when given ("Failed to init GPU device resources", -12);
// then the IPCPage is reset (everything zero, bg_dg_id -1). On failure the
// answer holds nothing but status and need_reboot; what was made is released.
GpuEngine start_gpu_engine(const KernelInterface& kernel, const GpuStartSettings& settings,
                           const DeviceTablesStep& device_tables = {});

}  // namespace kalvo
