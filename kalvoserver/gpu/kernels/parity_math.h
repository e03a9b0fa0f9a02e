// The parity math of RAID 5 and 6: P is the XOR of a row's data blocks, Q
// the sum over GF(2^8) (polynomial x^8 + x^4 + x^3 + x^2 + 1, 0x11D) of
// 2^c * D_c, c the data column. Recovery of up to two lost blocks of a row.
// One source for both builds: the host build runs the same code on the CPU
// (GCC vector types), the CUDA build on the GPU.
#pragma once

#include <cstdint>

#include "gpu/kernels/device_qualifiers.h"

namespace kalvo::kernels::parity {

constexpr std::uint32_t kMaxColumns = 32;

KALVO_HOST_DEVICE constexpr std::uint8_t gf_mul2(std::uint8_t a) {
  return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
}
KALVO_HOST_DEVICE constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = gf_mul2(a);
    b >>= 1;
  }
  return r;
}
// 2^e.
KALVO_HOST_DEVICE inline std::uint8_t gf_exp2(std::uint32_t e) {
  std::uint8_t r = 1;
  for (std::uint32_t i = 0; i < e % 255; ++i) r = gf_mul2(r);
  return r;
}
// The inverse of a non-zero element (a^254).
KALVO_HOST_DEVICE inline std::uint8_t gf_inv(std::uint8_t a) {
  std::uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = gf_mul(r, a);
  return r;
}

// The part of every block one lane of a warp works on: `count` lanes split
// each block into equal slices, lane `index` takes slice `index`. Each slice
// must stay a multiple of 128 bytes. The default is the whole block.
struct Lane {
  std::uint32_t index = 0;
  std::uint32_t count = 1;
};

// P and Q of `count` data blocks of `bytes` bytes (a multiple of 128); `p` or
// `q` may be null when only the other one is wanted.
KALVO_DEVICE void gen_pq(const std::uint8_t* const* data, std::uint32_t count, std::uint8_t* p, std::uint8_t* q,
                         std::uint32_t bytes, Lane lane = {});

// out ^= c * in over GF(2^8).
KALVO_DEVICE void mul_add(std::uint8_t* out, const std::uint8_t* in, std::uint8_t c, std::uint32_t bytes,
                          Lane lane = {});

// The read-modify-write update of one data column of weight `weight` (2^c):
// with d = old ^ fresh, p ^= d and q ^= weight * d (q null: RAID 5).
KALVO_DEVICE void update_pq(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old, const std::uint8_t* fresh,
                            std::uint8_t weight, std::uint32_t bytes, Lane lane = {});

// Rebuilds the lost data columns `x` and `y` (-1: none; x < y when both) of a
// row from the others and from P and Q (null when lost). The lost columns'
// buffers are written; the others and the parity are only read. False when
// the losses cannot be recovered (two data columns without both P and Q).
KALVO_DEVICE bool recover_data(std::uint8_t* const* data, std::uint32_t count, const std::uint8_t* p,
                               const std::uint8_t* q, int x, int y, std::uint32_t bytes, Lane lane = {});

// The data column of a row whose one corrupt block explains both parity
// mismatches: `sp` = P xor P', `sq` = Q xor Q' (P', Q' computed from the data
// as it is; neither all zero). A corrupt D_z by e gives sp = e and
// sq = 2^z * e. -1 when no column of the `count` explains them (more than one
// block is wrong). `sq` is overwritten.
KALVO_DEVICE int locate_column(const std::uint8_t* sp, std::uint8_t* sq, std::uint32_t count, std::uint32_t bytes);

// ---- over the lanes of a warp -----------------------------------------------------------

// The engine's parity math on a row: the lanes of the warp that serves the
// data path each work on their slice of the blocks. On the GPU lane 0 (the
// engine) posts each operation and lanes 1-31 wait for it in serve_lanes;
// the host build runs the same slices lane after lane. Same arguments and
// results as the functions above.
constexpr std::uint32_t kWarpLanes = 32;
namespace warp {
KALVO_DEVICE void gen_pq(const std::uint8_t* const* data, std::uint32_t count, std::uint8_t* p, std::uint8_t* q,
                         std::uint32_t bytes);
KALVO_DEVICE void mul_add(std::uint8_t* out, const std::uint8_t* in, std::uint8_t c, std::uint32_t bytes);
KALVO_DEVICE void update_pq(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old, const std::uint8_t* fresh,
                            std::uint8_t weight, std::uint32_t bytes);
KALVO_DEVICE bool recover_data(std::uint8_t* const* data, std::uint32_t count, const std::uint8_t* p,
                               const std::uint8_t* q, int x, int y, std::uint32_t bytes);

// A batch: many independent operations (a run's rows) posted between
// begin_batch and its end, whose answers are known before any byte is
// computed (recover_data's: whether the losses can be recovered). Nothing
// may read what they write before the batch is done. end_batch returns with
// every operation done; end_batch_apart leaves them to other warps of the
// grid and returns a ticket that batch_done answers for (0: done). On the GPU
// every operation is done when its call returns, as the warp's lanes work it
// together; the host build, whose one thread stands for the whole grid,
// holds them and runs them at end_batch, or on a thread the emulated GPU
// lends for the grid's other warps at end_batch_apart.
#if defined(__CUDACC__)
__device__ inline void begin_batch() {}
__device__ inline void end_batch() {}
__device__ inline std::uint64_t end_batch_apart() { return 0; }
__device__ inline bool batch_done(std::uint64_t) { return true; }
#else
void begin_batch();
void end_batch();
std::uint64_t end_batch_apart();
bool batch_done(std::uint64_t ticket);
#endif
}  // namespace warp

#if defined(__CUDACC__)
// Lanes 1-31 of the warp that serves the data path: work on lane 0's
// operations until it calls end_lanes. Lane 0 calls lanes_start first;
// without it (any other caller) an operation runs every slice on the
// calling thread.
__device__ void serve_lanes(std::uint32_t lane);
__device__ void lanes_start();
__device__ void end_lanes();
#endif

#if !defined(__CUDACC__)
// The host build's kernels: the best the CPU runs, chosen at the first use.
// Tests choose each in turn; false when the CPU cannot run that one. gfni:
// AVX-512 with the Galois field instructions.
enum class InstructionSet { best, portable, avx2, avx512, gfni };
bool use_instruction_set(InstructionSet set);
#endif

// True when the two blocks are equal.
KALVO_DEVICE bool same_block(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes);

}  // namespace kalvo::kernels::parity
