/*
 * Brings the GPU up as a chain of steps, each of which runs only if the one before it succeeded. A
 * step that fails logs its own line and returns a fresh GpuEngine from failed(), so the local one
 * goes out of scope and drops its references to the device and DMA space.
 */
#include "gpu/gpu_start.h"

#include <cstdint>

#include <spdlog/spdlog.h>

#include "common/server_config.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

GpuEngine failed(int status, bool need_reboot) {
  GpuEngine e;
  e.status = status;
  e.need_reboot = need_reboot;
  return e;
}

}  // namespace

GpuStartSettings read_gpu_start_settings() {
  GpuStartSettings s;
  s.tcc = KalvoServerConfig().get_bool("tcc");
  return s;
}

GpuEngine start_gpu_engine(const KernelInterface& kernel, const GpuStartSettings& settings,
                           const DeviceTablesStep& device_tables) {
  bool need_reboot = false;
  // set_tcc_mode fills need_reboot before the right side of || reads it. With tcc off it is not
  // called.
  if (settings.tcc && (!set_tcc_mode(settings.cuda_index, need_reboot) || need_reboot))
    return failed(-22, need_reboot);

  GpuEngine e;
  e.gpu = create_gpu_device(kernel, settings.cuda_index);
  if (!e.gpu) {
    spdlog::error("Failed to get GPU device");
    return failed(-22, false);
  }
  e.dma = create_dma_space(kernel, e.gpu);
  if (!e.dma) {
    spdlog::error("Failed to setup host DMA memory");
    return failed(-12, false);
  }
  if (device_tables && device_tables(e.gpu, e.dma) != 0) {
    spdlog::error("Failed to init GPU device resources");
    return failed(-12, false);
  }
  e.ipc_desc = e.dma->get_ipc_page();
  e.ipc = reinterpret_cast<IPCPage*>(static_cast<std::uintptr_t>(e.ipc_desc.host_addr));
  ipc::reset_at_start(*e.ipc);
  return e;
}

}  // namespace kalvo
