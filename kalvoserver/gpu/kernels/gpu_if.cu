// gpu_if: two small kernels the host can name but never launches: a pointer
// read and a doorbell write, each by a single thread.
#include "gpu/kernels/kernel_entries.h"

#include "gpu/kernels/queue_state.h"

namespace kalvo::kernels {

// Copies the u32 at `from` to `to`.
KALVO_DEVICE void read_ptr_body(std::uint32_t* from, std::uint32_t* to) {
  store_shared(to, load_shared(from));
  flush_dma();
}

// Writes `value` to the doorbell at `doorbell`.
KALVO_DEVICE void set_dbl_body(std::uint32_t* doorbell, std::uint32_t value) {
  flush_dma();
  store_shared(doorbell, value);
}

}  // namespace kalvo::kernels

#if defined(__CUDACC__)

__global__ void read_ptr(std::uint32_t* from, std::uint32_t* to) {
  if (blockIdx.x == 0 && threadIdx.x == 0) kalvo::kernels::read_ptr_body(from, to);
}

__global__ void set_dbl(std::uint32_t* doorbell, std::uint32_t value) {
  if (blockIdx.x == 0 && threadIdx.x == 0) kalvo::kernels::set_dbl_body(doorbell, value);
}

#else

#include "gpu/host_kernel.h"

namespace kalvo::kernels {

namespace pg = platform::gpu;

void register_gpu_if_kernels() {
  using platform::gpu::KernelId;
  pg::register_kernel(KernelId::read_ptr, [](pg::KernelContext& ctx) {
    read_ptr_body(ctx.at<std::uint32_t>(ctx.arg_ptr(0)), ctx.at<std::uint32_t>(ctx.arg_ptr(1)));
  });
  pg::register_kernel(KernelId::set_dbl, [](pg::KernelContext& ctx) {
    set_dbl_body(ctx.at<std::uint32_t>(ctx.arg_ptr(0)), ctx.arg_u32(1));
  });
}

}  // namespace kalvo::kernels

#endif
