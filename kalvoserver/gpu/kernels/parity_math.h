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

KALVO_HOST_DEVICE inline std::uint8_t gf_mul2(std::uint8_t a) {
  return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
}
KALVO_HOST_DEVICE inline std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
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

// P and Q of `count` data blocks of `bytes` bytes (a multiple of 128); `p` or
// `q` may be null when only the other one is wanted.
KALVO_DEVICE void gen_pq(const std::uint8_t* const* data, std::uint32_t count, std::uint8_t* p, std::uint8_t* q,
                         std::uint32_t bytes);

// out ^= c * in, byte by byte over GF(2^8).
KALVO_DEVICE void mul_add(std::uint8_t* out, const std::uint8_t* in, std::uint8_t c, std::uint32_t bytes);

// Rebuilds the lost data columns `x` and `y` (-1: none; x < y when both) of a
// row from the others and from P and Q (null when lost). The lost columns'
// buffers are written; the others and the parity are only read. False when
// the losses cannot be recovered (two data columns without both P and Q).
KALVO_DEVICE bool recover_data(std::uint8_t* const* data, std::uint32_t count, const std::uint8_t* p,
                               const std::uint8_t* q, int x, int y, std::uint32_t bytes);

// The data column of a row whose one corrupt block explains both parity
// mismatches: `sp` = P xor P', `sq` = Q xor Q' (P', Q' computed from the data
// as it is; neither all zero). A corrupt D_z by e gives sp = e and
// sq = 2^z * e. -1 when no column of the `count` explains them (more than one
// block is wrong). `sq` is overwritten.
KALVO_DEVICE int locate_column(const std::uint8_t* sp, std::uint8_t* sq, std::uint32_t count, std::uint32_t bytes);

// True when the two blocks are equal.
KALVO_DEVICE bool same_block(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes);

}  // namespace kalvo::kernels::parity
