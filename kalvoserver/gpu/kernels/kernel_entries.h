// The entries of the device code as the rest of the program reaches them: for
// the CUDA backend the kernels and the device variables the host names; for
// the host build the registration of each kernel with the GPU seam.
#pragma once

#include <cstdint>

#include "gpu/lost_blocks.h"

#if defined(__CUDACC__)

__global__ void f81();
__global__ void f78(void* ipc_page, int cpu_count);
__global__ void f79(int qps_per_pd, int primary_blocks);
__global__ void f80();
__global__ void gpu_nvme_main(int qps_per_pd);
// 1024 threads per block: the launch asks for them, so the compiler must fit
// its registers to that.
__global__ void __launch_bounds__(1024) gpu_k2(int cpu_count);
__global__ void read_ptr(std::uint32_t* from, std::uint32_t* to);
__global__ void set_dbl(std::uint32_t* doorbell, std::uint32_t value);

extern __device__ std::uint8_t dma_pool[4264];
extern __device__ std::int64_t addr_offs[512];
extern __device__ std::uint8_t nvme_qps[331776];
extern __device__ std::uint64_t kern_paddr_tbls[128];
extern __device__ std::uint64_t gpu_paddr_tbls[128];
extern __device__ std::uint64_t bar1_paddr_base;
extern __device__ std::uint64_t bar1_gaddr_base;
extern __device__ std::uint64_t bar1_page_nr;
extern __device__ std::uint64_t bar1_paddr_tbl;
extern __device__ std::uint64_t bar1_gaddr_pdprp;
extern __device__ std::uint64_t bar1_gaddr_pdp2p;
extern __device__ std::uint64_t bar1_counter_pages[3];
extern __device__ std::uint64_t globalPrintfBuffer;
extern __device__ std::uint64_t printfBufferPtr;
extern __device__ std::uint32_t printfBufferLength;
extern __device__ std::uint32_t cc_event_nr;
extern __device__ std::uint64_t cc_event_list[8192];
extern __device__ std::uint32_t raid_pool_used;
extern __device__ __align__(16) std::uint8_t raid_cmd_pool[4210688];
extern __device__ __align__(16) std::uint8_t pjob_pool[136314904];
extern __device__ kalvo::LostBlockTable lost_blocks;

#else

namespace kalvo::kernels {

// Registers every kernel of gpu_queue and gpu_if with the GPU seam, with
// the register and static shared-memory use of the real device code. Safe to
// call more than once.
void install_host_kernels();
void register_gpu_if_kernels();

}  // namespace kalvo::kernels

#endif
