// parity_math: P, Q and recovery, see parity_math.h. The host build works on
// 32-byte GCC vectors of bytes (built for AVX2 as well, chosen at run time),
// the CUDA build on 64-bit words per thread.
#include "gpu/kernels/parity_math.h"

#include <cstring>

namespace kalvo::kernels::parity {

namespace {

#if defined(__CUDACC__)
using Word = std::uint64_t;
#define KALVO_MULTI_TARGET
KALVO_DEVICE inline Word load(const std::uint8_t* p) { return *reinterpret_cast<const Word*>(p); }
KALVO_DEVICE inline void store(std::uint8_t* p, Word w) { *reinterpret_cast<Word*>(p) = w; }
#else
// Bytes as signed lanes: a byte's top bit is its sign, so the carry of a
// doubling is a compare.
#if defined(__clang__) && !defined(__AVX__)
// clang refuses 32-byte vectors in the default clone without AVX (their
// calling convention would change): 16 bytes there.
using Word = signed char __attribute__((vector_size(16)));
#else
using Word = signed char __attribute__((vector_size(32)));
#endif
#if defined(__SANITIZE_THREAD__)
// A clone's resolver runs while the loader relocates the program, before the
// thread sanitizer's runtime is relocated, and its instrumented entry crashes
// there: one target only in that build.
#define KALVO_MULTI_TARGET
#else
#define KALVO_MULTI_TARGET __attribute__((target_clones("avx2", "default")))
#endif
// The vectors never cross a public interface, so their calling convention
// without AVX does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"
inline Word load(const std::uint8_t* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline void store(std::uint8_t* p, Word w) { std::memcpy(p, &w, sizeof w); }
#endif

// Every byte of w times 2 over GF(2^8): shifted left, and 0x1D added where
// the top bit fell out.
#if defined(__CUDACC__)
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kHigh = 0x0101010101010101ull;
KALVO_DEVICE inline Word mul2(Word w) {
  const Word carry = (w >> 7) & kHigh;
  return ((w & kLow7) << 1) ^ (carry * 0x1D);
}
#else
// The same bytes as unsigned lanes, for the doubling: a signed lane that
// overflows is undefined behaviour, an unsigned one wraps.
using UnsignedWord = unsigned char __attribute__((vector_size(sizeof(Word))));
inline Word mul2(Word w) {
  const Word carry = w < 0;  // all ones in the bytes whose top bit is set
  const UnsignedWord u = reinterpret_cast<UnsignedWord&>(w);
  const UnsignedWord doubled = u + u;
  return reinterpret_cast<const Word&>(doubled) ^ (carry & 0x1D);
}
#endif

// The product table of one constant.
struct MulTable {
  std::uint8_t v[256];
};
KALVO_DEVICE inline void make_table(MulTable& t, std::uint8_t c) {
  for (int i = 0; i < 256; ++i) t.v[i] = gf_mul(static_cast<std::uint8_t>(i), c);
}

}  // namespace

KALVO_MULTI_TARGET KALVO_DEVICE void gen_pq(const std::uint8_t* const* data, std::uint32_t count, std::uint8_t* p,
                                             std::uint8_t* q, std::uint32_t bytes) {
  if (count == 0) return;
  const std::uint32_t last = count - 1;
  constexpr std::uint32_t kStep = 2 * sizeof(Word);  // two independent chains per step
  for (std::uint32_t at = 0; at < bytes; at += kStep) {
    const std::uint32_t at2 = at + sizeof(Word);
    Word p0 = load(data[last] + at), p1 = load(data[last] + at2);
    Word q0 = p0, q1 = p1;
    if (q != nullptr) {
      for (std::uint32_t c = last; c-- > 0;) {  // Horner: Q = ((D_last * 2 + ...) * 2 + D_0)
        const Word d0 = load(data[c] + at), d1 = load(data[c] + at2);
        p0 ^= d0;
        p1 ^= d1;
        q0 = mul2(q0) ^ d0;
        q1 = mul2(q1) ^ d1;
      }
      store(q + at, q0);
      store(q + at2, q1);
    } else {
      for (std::uint32_t c = last; c-- > 0;) {
        p0 ^= load(data[c] + at);
        p1 ^= load(data[c] + at2);
      }
    }
    if (p != nullptr) {
      store(p + at, p0);
      store(p + at2, p1);
    }
  }
}

KALVO_DEVICE void mul_add(std::uint8_t* out, const std::uint8_t* in, std::uint8_t c, std::uint32_t bytes) {
  if (c == 0) return;
  if (c == 1) {
    for (std::uint32_t at = 0; at < bytes; at += sizeof(Word)) store(out + at, load(out + at) ^ load(in + at));
    return;
  }
  MulTable t;
  make_table(t, c);
  for (std::uint32_t i = 0; i < bytes; ++i) out[i] ^= t.v[in[i]];
}

namespace {

// out = P (or Q) of the columns other than the lost ones, XORed with the
// stored parity: what the lost columns contribute.
KALVO_DEVICE void syndrome(std::uint8_t* out, std::uint8_t* const* data, std::uint32_t count, const std::uint8_t* parity,
                           bool weighted, int x, int y, std::uint32_t bytes) {
  std::memcpy(out, parity, bytes);
  for (std::uint32_t c = 0; c < count; ++c) {
    if (static_cast<int>(c) == x || static_cast<int>(c) == y) continue;
    mul_add(out, data[c], weighted ? gf_exp2(c) : 1, bytes);
  }
}

KALVO_DEVICE void scale(std::uint8_t* block, std::uint8_t c, std::uint32_t bytes) {
  MulTable t;
  make_table(t, c);
  for (std::uint32_t i = 0; i < bytes; ++i) block[i] = t.v[block[i]];
}

}  // namespace

KALVO_DEVICE bool recover_data(std::uint8_t* const* data, std::uint32_t count, const std::uint8_t* p,
                               const std::uint8_t* q, int x, int y, std::uint32_t bytes) {
  if (x < 0 && y >= 0) {
    x = y;
    y = -1;
  }
  if (x < 0) return true;
  if (y < 0) {
    if (p != nullptr) {
      syndrome(data[x], data, count, p, false, x, -1, bytes);
      return true;
    }
    if (q == nullptr) return false;
    syndrome(data[x], data, count, q, true, x, -1, bytes);  // 2^x * D_x
    scale(data[x], gf_inv(gf_exp2(static_cast<std::uint32_t>(x))), bytes);
    return true;
  }
  if (p == nullptr || q == nullptr) return false;
  if (x > y) {
    const int t = x;
    x = y;
    y = t;
  }
  // Px = D_x + D_y, Qy = 2^x D_x + 2^y D_y; so D_x = A * Px + B * Qy with
  // A = 2^(y-x) / (2^(y-x) + 1), B = 2^-x / (2^(y-x) + 1), and D_y = Px + D_x.
  syndrome(data[x], data, count, p, false, x, y, bytes);
  syndrome(data[y], data, count, q, true, x, y, bytes);
  const std::uint8_t gyx = gf_exp2(static_cast<std::uint32_t>(y - x));
  const std::uint8_t denom = gf_inv(static_cast<std::uint8_t>(gyx ^ 1));
  MulTable a, b;
  make_table(a, gf_mul(gyx, denom));
  make_table(b, gf_mul(gf_inv(gf_exp2(static_cast<std::uint32_t>(x))), denom));
  for (std::uint32_t i = 0; i < bytes; ++i) {
    const std::uint8_t px = data[x][i], qy = data[y][i];
    const std::uint8_t dx = a.v[px] ^ b.v[qy];
    data[x][i] = dx;
    data[y][i] = px ^ dx;
  }
  return true;
}

KALVO_DEVICE int locate_column(const std::uint8_t* sp, std::uint8_t* sq, std::uint32_t count, std::uint32_t bytes) {
  std::uint32_t at = 0;
  while (at < bytes && sp[at] == 0) ++at;
  if (at == bytes) return -1;
  int z = -1;
  for (std::uint32_t c = 0; c < count && z < 0; ++c)
    if (gf_mul(gf_exp2(c), sp[at]) == sq[at]) z = static_cast<int>(c);
  if (z < 0) return -1;
  // Every byte must agree: sq + 2^z * sp is zero.
  mul_add(sq, sp, gf_exp2(static_cast<std::uint32_t>(z)), bytes);
  for (std::uint32_t i = 0; i < bytes; ++i)
    if (sq[i] != 0) return -1;
  return z;
}

KALVO_DEVICE bool same_block(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes) {
  Word diff{};
  for (std::uint32_t at = 0; at < bytes; at += sizeof(Word)) diff |= load(a + at) ^ load(b + at);
#if defined(__CUDACC__)
  return diff == 0;
#else
  for (std::size_t i = 0; i < sizeof(Word); ++i)
    if (diff[i] != 0) return false;
  return true;
#endif
}

}  // namespace kalvo::kernels::parity
