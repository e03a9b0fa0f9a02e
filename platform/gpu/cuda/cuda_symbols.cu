// Where the device code's kernels and variables are named for the CUDA
// backend. The device code is linked into this module as relocatable device
// code; each entry below takes the address of its __global__ function or
// __device__ variable.
#include "gpu/cuda/cuda_symbols.h"

#include <array>

#include "gpu/kernels/kernel_entries.h"

namespace kalvo::platform::gpu::cuda {

namespace {

// In KernelId order.
const std::array<const void*, kKernelCount> kKernels{
    reinterpret_cast<const void*>(&f81),           reinterpret_cast<const void*>(&f78),
    reinterpret_cast<const void*>(&f79),           reinterpret_cast<const void*>(&f80),
    reinterpret_cast<const void*>(&gpu_nvme_main), reinterpret_cast<const void*>(&gpu_k2),
    reinterpret_cast<const void*>(&read_ptr),      reinterpret_cast<const void*>(&set_dbl),
};

// In DeviceVar order.
const std::array<const void*, kDeviceVarCount> kVariables{
    &dma_pool,         &addr_offs,          &nvme_qps,        &kern_paddr_tbls,    &gpu_paddr_tbls,
    &bar1_paddr_base,  &bar1_gaddr_base,    &bar1_page_nr,    &bar1_paddr_tbl,     &bar1_gaddr_pdprp,
    &bar1_gaddr_pdp2p, &bar1_counter_pages, &globalPrintfBuffer, &printfBufferPtr, &printfBufferLength,
    &cc_event_nr,      &cc_event_list,      &raid_pool_used,  &raid_cmd_pool,      &pjob_pool,
    &lost_blocks,
};

}  // namespace

const void* kernel_entry(KernelId kernel) { return kKernels[static_cast<std::size_t>(kernel)]; }

const void* symbol_address(DeviceVar var) { return kVariables[static_cast<std::size_t>(var)]; }

}  // namespace kalvo::platform::gpu::cuda
