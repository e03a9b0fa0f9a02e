// parity_math: P, Q and recovery, see parity_math.h. Products by a constant
// come from tables made once, at compile time: log and antilog tables, and
// the split nibble tables of every constant (its products with the 16 low
// nibbles and the 16 high ones), so c * b = T[c][b & 15] ^ T[c][16 + (b >> 4)].
// The host build holds a constant's two nibble tables in vector registers
// and looks 32 or 64 bytes up at once (AVX2 or AVX-512 byte shuffles), or,
// where the CPU has GFNI, multiplies 64 bytes at once by the constant's 8x8
// bit matrix (the product by a constant is linear over GF(2)); the set is
// chosen once from the CPU's features, plain C++ otherwise. The CUDA build
// works on 64-bit words per thread and looks each byte up.
#include "gpu/kernels/parity_math.h"

#include <cstring>

#if !defined(__CUDACC__)
#include <atomic>
#include <vector>

#include "gpu/host_kernel.h"
#endif
#if !defined(__CUDACC__) && defined(__x86_64__)
#include <immintrin.h>
#define KALVO_PARITY_X86 1
#endif

namespace kalvo::kernels::parity {

namespace {

struct GfTables {
  std::uint8_t exp[512];  // 2^i, twice over, so a sum of two logs needs no reduction
  std::uint8_t log[256];  // log[0] unused
  std::uint8_t nibble[256][32];
};

KALVO_HOST_DEVICE constexpr GfTables make_tables() {
  GfTables t{};
  std::uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = t.exp[i + 255] = x;
    t.log[x] = static_cast<std::uint8_t>(i);
    x = gf_mul2(x);
  }
  t.exp[510] = t.exp[0];
  t.exp[511] = t.exp[1];
  for (int c = 0; c < 256; ++c)
    for (int i = 0; i < 16; ++i) {
      t.nibble[c][i] = gf_mul(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(c));
      t.nibble[c][16 + i] = gf_mul(static_cast<std::uint8_t>(i << 4), static_cast<std::uint8_t>(c));
    }
  return t;
}

#if defined(__CUDACC__)
__device__ const GfTables kTables = make_tables();
#else
constexpr GfTables kTables = make_tables();
#endif

KALVO_DEVICE inline std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  return a == 0 || b == 0 ? 0 : kTables.exp[kTables.log[a] + kTables.log[b]];
}
KALVO_DEVICE inline std::uint8_t exp2(std::uint32_t e) { return kTables.exp[e % 255]; }
KALVO_DEVICE inline std::uint8_t inv(std::uint8_t a) { return kTables.exp[255 - kTables.log[a]]; }
KALVO_DEVICE inline const std::uint8_t* row_of(std::uint8_t c) { return kTables.nibble[c]; }
KALVO_DEVICE inline std::uint8_t mul_byte(const std::uint8_t* row, std::uint8_t b) {
  return static_cast<std::uint8_t>(row[b & 15] ^ row[16 + (b >> 4)]);
}

// ---- the portable words (the CUDA build and hosts without AVX2) ---------------------

#if defined(__CUDACC__)
using Word = std::uint64_t;
#define KALVO_MULTI_TARGET
KALVO_DEVICE inline Word load(const std::uint8_t* p) { return *reinterpret_cast<const Word*>(p); }
KALVO_DEVICE inline void store(std::uint8_t* p, Word w) { *reinterpret_cast<Word*>(p) = w; }
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kHigh = 0x0101010101010101ull;
// Every byte of w times 2 over GF(2^8): shifted left, and 0x1D added where
// the top bit fell out.
KALVO_DEVICE inline Word mul2(Word w) {
  const Word carry = (w >> 7) & kHigh;
  return ((w & kLow7) << 1) ^ (carry * 0x1D);
}
KALVO_DEVICE inline Word mul_word(const std::uint8_t* row, Word w) {
  Word r = 0;
  for (int k = 0; k < 64; k += 8) r |= Word{mul_byte(row, static_cast<std::uint8_t>(w >> k))} << k;
  return r;
}
KALVO_DEVICE inline bool all_zero(Word w) { return w == 0; }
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
// The same bytes as unsigned lanes, for the doubling: a signed lane that
// overflows is undefined behaviour, an unsigned one wraps.
using UnsignedWord = unsigned char __attribute__((vector_size(sizeof(Word))));
inline Word mul2(Word w) {
  const Word carry = w < 0;  // all ones in the bytes whose top bit is set
  const UnsignedWord u = reinterpret_cast<UnsignedWord&>(w);
  const UnsignedWord doubled = u + u;
  return reinterpret_cast<const Word&>(doubled) ^ (carry & 0x1D);
}
inline Word mul_word(const std::uint8_t* row, Word w) {
  Word r;
  for (std::size_t k = 0; k < sizeof(Word); ++k)
    r[k] = static_cast<signed char>(mul_byte(row, static_cast<std::uint8_t>(w[k])));
  return r;
}
inline bool all_zero(Word w) {
  for (std::size_t i = 0; i < sizeof(Word); ++i)
    if (w[i] != 0) return false;
  return true;
}
#endif

// Each kernel works on bytes [at, at + n) of every block it is given.
namespace portable {

// P and Q straight from the data (the hot case: every write of a row).
KALVO_MULTI_TARGET KALVO_DEVICE void gen_pq(const std::uint8_t* const* data, std::uint32_t count, std::uint8_t* p,
                                             std::uint8_t* q, std::uint32_t at, std::uint32_t n) {
  const std::uint32_t last = count - 1;
  constexpr std::uint32_t kStep = 2 * sizeof(Word);  // two independent chains per step
  for (std::uint32_t end = at + n; at < end; at += kStep) {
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

// The syndromes of a row with the columns of `skip` lost: sp = P + the sum
// of the other columns, sq = Q + the sum of 2^c D_c over them (what the lost
// columns contribute to P and to Q). `sp` or `sq` null: not wanted.
KALVO_MULTI_TARGET KALVO_DEVICE void syndromes(const std::uint8_t* const* data, std::uint32_t count, std::uint32_t skip,
                                                const std::uint8_t* p, const std::uint8_t* q, std::uint8_t* sp,
                                                std::uint8_t* sq, std::uint32_t at, std::uint32_t n) {
  for (std::uint32_t end = at + n; at < end; at += sizeof(Word)) {
    Word ps = sp != nullptr ? load(p + at) : Word{};
    Word qs{};
    for (std::uint32_t c = count; c-- > 0;) {
      const Word d = (skip >> c) & 1 ? Word{} : load(data[c] + at);
      ps ^= d;
      qs = mul2(qs) ^ d;
    }
    if (sp != nullptr) store(sp + at, ps);
    if (sq != nullptr) store(sq + at, qs ^ load(q + at));
  }
}

KALVO_DEVICE void mul_add(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* row, std::uint32_t at,
                          std::uint32_t n) {
  for (std::uint32_t end = at + n; at < end; at += sizeof(Word)) store(out + at, load(out + at) ^ mul_word(row, load(in + at)));
}

KALVO_DEVICE void scale(std::uint8_t* block, const std::uint8_t* row, std::uint32_t at, std::uint32_t n) {
  for (std::uint32_t end = at + n; at < end; at += sizeof(Word)) store(block + at, mul_word(row, load(block + at)));
}

// x, y hold the syndromes P_xy, Q_xy of two lost columns; afterwards
// x = a * P_xy + b * Q_xy and y = P_xy + x.
KALVO_DEVICE void combine(std::uint8_t* x, std::uint8_t* y, const std::uint8_t* a, const std::uint8_t* b,
                          std::uint32_t at, std::uint32_t n) {
  for (std::uint32_t end = at + n; at < end; at += sizeof(Word)) {
    const Word px = load(x + at);
    const Word dx = mul_word(a, px) ^ mul_word(b, load(y + at));
    store(x + at, dx);
    store(y + at, px ^ dx);
  }
}

KALVO_DEVICE void update(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old, const std::uint8_t* fresh,
                         const std::uint8_t* row, std::uint32_t at, std::uint32_t n) {
  for (std::uint32_t end = at + n; at < end; at += sizeof(Word)) {
    const Word d = load(old + at) ^ load(fresh + at);
    store(p + at, load(p + at) ^ d);
    if (q != nullptr) store(q + at, load(q + at) ^ mul_word(row, d));
  }
}

}  // namespace portable

// ---- AVX2 and AVX-512 (host build) ------------------------------------------------------

#if defined(KALVO_PARITY_X86)

// The kernels of parity_simd.inc, compiled once per instruction set over its
// vector type `V` and operations.
namespace avx2 {
using V = __m256i;
constexpr std::uint32_t kVector = 32;
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
inline V vload(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void vstore(std::uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
inline V vxor(V a, V b) { return _mm256_xor_si256(a, b); }
inline V vxor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
inline V vzero() { return _mm256_setzero_si256(); }
inline V vmul2(V a) {
  const V carry = _mm256_cmpgt_epi8(vzero(), a);  // the bytes whose top bit is set
  return _mm256_xor_si256(_mm256_add_epi8(a, a), _mm256_and_si256(carry, _mm256_set1_epi8(0x1D)));
}
inline V vhorner2(V q, V hi, V lo) { return vxor(vmul2(vxor(vmul2(q), hi)), lo); }
struct Table {
  V lo, hi;
};
inline Table vtable(const std::uint8_t* row) {
  return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)))};
}
inline V vmul(const Table& t, V a) {
  const V low = _mm256_set1_epi8(0x0F);
  const V l = _mm256_and_si256(a, low), h = _mm256_and_si256(_mm256_srli_epi16(a, 4), low);
  return _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, l), _mm256_shuffle_epi8(t.hi, h));
}
#include "gpu/kernels/parity_simd.inc"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace avx2

namespace avx512 {
using V = __m512i;
constexpr std::uint32_t kVector = 64;
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
#endif
inline V vload(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
inline void vstore(std::uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
inline V vxor(V a, V b) { return _mm512_xor_si512(a, b); }
inline V vxor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }  // a ^ b ^ c
inline V vzero() { return _mm512_setzero_si512(); }
inline V vmul2(V a) {
  const __mmask64 carry = _mm512_movepi8_mask(a);  // the bytes whose top bit is set
  return _mm512_xor_si512(_mm512_add_epi8(a, a), _mm512_maskz_mov_epi8(carry, _mm512_set1_epi8(0x1D)));
}
inline V vhorner2(V q, V hi, V lo) { return vxor(vmul2(vxor(vmul2(q), hi)), lo); }
struct Table {
  V lo, hi;
};
inline Table vtable(const std::uint8_t* row) {
  return {_mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row))),
          _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)))};
}
inline V vmul(const Table& t, V a) {
  const V low = _mm512_set1_epi8(0x0F);
  const V l = _mm512_and_si512(a, low), h = _mm512_and_si512(_mm512_srli_epi16(a, 4), low);
  return _mm512_xor_si512(_mm512_shuffle_epi8(t.lo, l), _mm512_shuffle_epi8(t.hi, h));
}
#include "gpu/kernels/parity_simd.inc"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace avx512

// AVX-512 with GFNI: a product by a constant is one affine transform of
// every byte by the constant's bit matrix.
namespace gfni {
using avx512::V;
using avx512::kVector;
using avx512::vload;
using avx512::vstore;
using avx512::vxor;
using avx512::vxor3;
using avx512::vzero;

// The matrix of the product by c as vgf2p8affineqb takes it: byte 7 - i
// holds the bits of x that make up bit i of c * x; bit j of x brings
// c * 2^j.
constexpr std::uint64_t matrix_of(std::uint8_t c) {
  std::uint64_t m = 0;
  for (int j = 0; j < 8; ++j) {
    const std::uint8_t column = gf_mul(c, static_cast<std::uint8_t>(1 << j));
    for (int i = 0; i < 8; ++i)
      if ((column >> i) & 1) m |= std::uint64_t{1} << ((7 - i) * 8 + j);
  }
  return m;
}
struct Matrices {
  std::uint64_t of[256];
};
constexpr Matrices make_matrices() {
  Matrices m{};
  for (int c = 0; c < 256; ++c) m.of[c] = matrix_of(static_cast<std::uint8_t>(c));
  return m;
}
constexpr Matrices kMatrices = make_matrices();

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,gfni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,gfni")
#endif
inline V vaffine(V a, V matrix) { return _mm512_gf2p8affine_epi64_epi8(a, matrix, 0); }
inline V vmatrix(std::uint8_t c) { return _mm512_set1_epi64(static_cast<long long>(kMatrices.of[c])); }
inline V vmul2(V a) { return vaffine(a, vmatrix(2)); }
inline V vhorner2(V q, V hi, V lo) { return vxor3(vaffine(q, vmatrix(4)), vaffine(hi, vmatrix(2)), lo); }
struct Table {
  V matrix;
};
// A constant's nibble table starts with its products with 0 and 1: the
// constant itself is row[1].
inline Table vtable(const std::uint8_t* row) { return {vmatrix(row[1])}; }
inline V vmul(const Table& t, V a) { return vaffine(a, t.matrix); }
#include "gpu/kernels/parity_simd.inc"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace gfni

#endif

// ---- the choice of kernels -------------------------------------------------------------------

struct Kernels {
  void (*gen_pq)(const std::uint8_t* const*, std::uint32_t, std::uint8_t*, std::uint8_t*, std::uint32_t,
                 std::uint32_t);
  void (*syndromes)(const std::uint8_t* const*, std::uint32_t, std::uint32_t, const std::uint8_t*, const std::uint8_t*,
                    std::uint8_t*, std::uint8_t*, std::uint32_t, std::uint32_t);
  void (*mul_add)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint32_t);
  void (*scale)(std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint32_t);
  void (*combine)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint32_t);
  void (*update)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                 std::uint32_t, std::uint32_t);
};

#if defined(__CUDACC__)
#define KALVO_KERNEL(name) portable::name
#else
#define KALVO_KERNEL(name) kernels().name

template <typename K>
constexpr Kernels kernels_of() {
  return {K::gen_pq, K::syndromes, K::mul_add, K::scale, K::combine, K::update};
}
struct Portable {
  static constexpr auto gen_pq = portable::gen_pq;
  static constexpr auto syndromes = portable::syndromes;
  static constexpr auto mul_add = portable::mul_add;
  static constexpr auto scale = portable::scale;
  static constexpr auto combine = portable::combine;
  static constexpr auto update = portable::update;
};
#if defined(KALVO_PARITY_X86)
#define KALVO_SIMD_KERNELS(ns)                            \
  struct Simd_##ns {                                      \
    static constexpr auto gen_pq = ns::gen_pq;            \
    static constexpr auto syndromes = ns::syndromes;      \
    static constexpr auto mul_add = ns::mul_add;          \
    static constexpr auto scale = ns::scale;              \
    static constexpr auto combine = ns::combine;          \
    static constexpr auto update = ns::update;            \
  };
KALVO_SIMD_KERNELS(avx2)
KALVO_SIMD_KERNELS(avx512)
KALVO_SIMD_KERNELS(gfni)
#endif

constexpr Kernels kPortable = kernels_of<Portable>();
#if defined(KALVO_PARITY_X86)
constexpr Kernels kAvx2 = kernels_of<Simd_avx2>();
constexpr Kernels kAvx512 = kernels_of<Simd_avx512>();
constexpr Kernels kGfni = kernels_of<Simd_gfni>();
#endif

// The kernels of `set`, or null when the CPU cannot run them.
const Kernels* kernels_for(InstructionSet set) {
#if defined(KALVO_PARITY_X86)
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const bool gfni = avx512 && __builtin_cpu_supports("gfni");
  const bool avx2 = __builtin_cpu_supports("avx2");
  if (set == InstructionSet::best)
    set = gfni     ? InstructionSet::gfni
          : avx512 ? InstructionSet::avx512
          : avx2   ? InstructionSet::avx2
                   : InstructionSet::portable;
  if (set == InstructionSet::gfni) return gfni ? &kGfni : nullptr;
  if (set == InstructionSet::avx512) return avx512 ? &kAvx512 : nullptr;
  if (set == InstructionSet::avx2) return avx2 ? &kAvx2 : nullptr;
#endif
  return set == InstructionSet::portable || set == InstructionSet::best ? &kPortable : nullptr;
}

std::atomic<const Kernels*> g_kernels{nullptr};

const Kernels& kernels() {
  const Kernels* k = g_kernels.load(std::memory_order_acquire);
  if (k == nullptr) {
    k = kernels_for(InstructionSet::best);
    g_kernels.store(k, std::memory_order_release);
  }
  return *k;
}
#endif

// Bytes [at, at + n) of a block of `bytes` that `lane` works on.
struct Span {
  std::uint32_t at, n;
};
KALVO_DEVICE inline Span span_of(std::uint32_t bytes, Lane lane) {
  const std::uint32_t n = lane.count <= 1 ? bytes : bytes / lane.count;
  return {lane.count <= 1 ? 0 : lane.index * n, n};
}

}  // namespace

KALVO_DEVICE void gen_pq(const std::uint8_t* const* data, std::uint32_t count, std::uint8_t* p, std::uint8_t* q,
                         std::uint32_t bytes, Lane lane) {
  if (count == 0 || (p == nullptr && q == nullptr)) return;
  const Span s = span_of(bytes, lane);
  KALVO_KERNEL(gen_pq)(data, count, p, q, s.at, s.n);
}

KALVO_DEVICE void mul_add(std::uint8_t* out, const std::uint8_t* in, std::uint8_t c, std::uint32_t bytes, Lane lane) {
  if (c == 0) return;
  const Span s = span_of(bytes, lane);
  if (c == 1) {
    const std::uint8_t* cols[2] = {out, in};
    KALVO_KERNEL(gen_pq)(cols, 2, out, nullptr, s.at, s.n);
    return;
  }
  KALVO_KERNEL(mul_add)(out, in, row_of(c), s.at, s.n);
}

KALVO_DEVICE void update_pq(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old, const std::uint8_t* fresh,
                            std::uint8_t weight, std::uint32_t bytes, Lane lane) {
  const Span s = span_of(bytes, lane);
  KALVO_KERNEL(update)(p, q, old, fresh, row_of(weight), s.at, s.n);
}

KALVO_DEVICE bool recover_data(std::uint8_t* const* data, std::uint32_t count, const std::uint8_t* p,
                               const std::uint8_t* q, int x, int y, std::uint32_t bytes, Lane lane) {
  if (x < 0 && y >= 0) {
    x = y;
    y = -1;
  }
  if (x < 0) return true;
  if (y >= 0 && x > y) {
    const int t = x;
    x = y;
    y = t;
  }
  if (y >= 0 && (p == nullptr || q == nullptr)) return false;
  if (y < 0 && p == nullptr && q == nullptr) return false;
  const Span s = span_of(bytes, lane);
  const std::uint32_t ux = static_cast<std::uint32_t>(x);
  const std::uint32_t skip = (1u << ux) | (y >= 0 ? 1u << static_cast<std::uint32_t>(y) : 0u);
  const std::uint8_t* const* cols = data;
  if (y < 0) {
    if (p != nullptr) {
      KALVO_KERNEL(syndromes)(cols, count, skip, p, nullptr, data[x], nullptr, s.at, s.n);
      return true;
    }
    KALVO_KERNEL(syndromes)(cols, count, skip, nullptr, q, nullptr, data[x], s.at, s.n);  // 2^x * D_x
    KALVO_KERNEL(scale)(data[x], row_of(inv(exp2(ux))), s.at, s.n);
    return true;
  }
  // Px = D_x + D_y, Qy = 2^x D_x + 2^y D_y; so D_x = A * Px + B * Qy with
  // A = 2^(y-x) / (2^(y-x) + 1), B = 2^-x / (2^(y-x) + 1), and D_y = Px + D_x.
  KALVO_KERNEL(syndromes)(cols, count, skip, p, q, data[x], data[y], s.at, s.n);
  const std::uint8_t gyx = exp2(static_cast<std::uint32_t>(y - x));
  const std::uint8_t denom = inv(static_cast<std::uint8_t>(gyx ^ 1));
  KALVO_KERNEL(combine)(data[x], data[y], row_of(mul(gyx, denom)), row_of(mul(inv(exp2(ux)), denom)), s.at, s.n);
  return true;
}

KALVO_DEVICE int locate_column(const std::uint8_t* sp, std::uint8_t* sq, std::uint32_t count, std::uint32_t bytes) {
  std::uint32_t at = 0;
  while (at < bytes && sp[at] == 0) ++at;
  if (at == bytes) return -1;
  int z = -1;
  for (std::uint32_t c = 0; c < count && z < 0; ++c)
    if (mul(exp2(c), sp[at]) == sq[at]) z = static_cast<int>(c);
  if (z < 0) return -1;
  // Every byte must agree: sq + 2^z * sp is zero.
  mul_add(sq, sp, exp2(static_cast<std::uint32_t>(z)), bytes);
  for (std::uint32_t i = 0; i < bytes; ++i)
    if (sq[i] != 0) return -1;
  return z;
}

#if !defined(__CUDACC__)
bool use_instruction_set(InstructionSet set) {
  const Kernels* k = kernels_for(set);
  if (k != nullptr) g_kernels.store(k, std::memory_order_release);
  return k != nullptr;
}
#endif

KALVO_DEVICE bool same_block(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes) {
  Word diff{};
  for (std::uint32_t at = 0; at < bytes; at += sizeof(Word)) diff |= load(a + at) ^ load(b + at);
  return all_zero(diff);
}

// ---- over the lanes of a warp -----------------------------------------------------------

namespace {

enum class LaneOpKind : std::uint8_t { gen_pq, mul_add, update_pq, recover, end };

// One operation as every lane sees it. The column pointers are copied in:
// the lanes cannot read each other's local memory.
struct LaneOp {
  LaneOpKind kind;
  std::uint8_t c;
  std::uint32_t count;
  std::uint32_t bytes;
  int x, y;
  std::uint8_t* cols[kMaxColumns];
  std::uint8_t* p;
  std::uint8_t* q;
  const std::uint8_t* in;
  const std::uint8_t* fresh;
};

KALVO_DEVICE bool run_slice(const LaneOp& op, Lane lane) {
  switch (op.kind) {
    case LaneOpKind::gen_pq: gen_pq(op.cols, op.count, op.p, op.q, op.bytes, lane); return true;
    case LaneOpKind::mul_add: mul_add(op.p, op.in, op.c, op.bytes, lane); return true;
    case LaneOpKind::update_pq: update_pq(op.p, op.q, op.in, op.fresh, op.c, op.bytes, lane); return true;
    case LaneOpKind::recover: return recover_data(op.cols, op.count, op.p, op.q, op.x, op.y, op.bytes, lane);
    case LaneOpKind::end: return true;
  }
  return false;
}

#if defined(__CUDACC__)
KALVO_DEVICE bool run_sequentially(const LaneOp& op) {
  bool ok = true;
  for (std::uint32_t i = 0; i < kWarpLanes; ++i) ok = run_slice(op, Lane{i, kWarpLanes}) && ok;
  return ok;
}

__device__ LaneOp g_lane_op;
__device__ std::uint32_t g_lanes_waiting;

// Lane 0 posts; the barriers pair with the two of serve_lanes (on this
// architecture lanes may meet at different barriers).
__device__ bool post(const LaneOp& op) {
  if (g_lanes_waiting == 0) return run_sequentially(op);
  g_lane_op = op;
  __syncwarp();
  const bool ok = run_slice(g_lane_op, Lane{0, kWarpLanes});
  __syncwarp();
  return ok;
}
#else
// One host thread stands for the whole warp: it works the lanes' slices as
// one span (every byte of a block is computed on its own, so the bytes are
// the same), instead of 32 calls of a 32nd each. Inside a batch the
// operations wait, in order, until its end.
struct PostedOps {
  bool open = false;
  std::vector<LaneOp> ops;
};
thread_local PostedOps t_posted;

void run_all(const std::vector<LaneOp>& ops) {
  for (const LaneOp& op : ops) run_slice(op, Lane{});
}

// What recover_data answers before it computes anything: whether the
// losses can be recovered at all.
bool recoverable(const LaneOp& op) {
  if (op.x >= 0 && op.y >= 0) return op.p != nullptr && op.q != nullptr;
  return (op.x < 0 && op.y < 0) || op.p != nullptr || op.q != nullptr;
}

bool post(const LaneOp& op) {
  PostedOps& b = t_posted;
  if (!b.open) return run_slice(op, Lane{});
  b.ops.push_back(op);
  return op.kind != LaneOpKind::recover || recoverable(op);
}
#endif

KALVO_DEVICE LaneOp op_of(LaneOpKind kind, std::uint32_t bytes) {
  LaneOp op{};
  op.kind = kind;
  op.bytes = bytes;
  return op;
}

}  // namespace

#if defined(__CUDACC__)
__device__ void lanes_start() { g_lanes_waiting = 1; }

__device__ void serve_lanes(std::uint32_t lane) {
  for (;;) {
    __syncwarp();
    const LaneOp& op = g_lane_op;
    if (op.kind == LaneOpKind::end) return;
    run_slice(op, Lane{lane, kWarpLanes});
    __syncwarp();
  }
}

__device__ void end_lanes() {
  if (g_lanes_waiting == 0) return;
  g_lane_op.kind = LaneOpKind::end;
  __syncwarp();
  g_lanes_waiting = 0;
}
#endif

namespace warp {

KALVO_DEVICE void gen_pq(const std::uint8_t* const* data, std::uint32_t count, std::uint8_t* p, std::uint8_t* q,
                         std::uint32_t bytes) {
  LaneOp op = op_of(LaneOpKind::gen_pq, bytes);
  op.count = count < kMaxColumns ? count : kMaxColumns;
  for (std::uint32_t c = 0; c < op.count; ++c) op.cols[c] = const_cast<std::uint8_t*>(data[c]);
  op.p = p;
  op.q = q;
  post(op);
}

KALVO_DEVICE void mul_add(std::uint8_t* out, const std::uint8_t* in, std::uint8_t c, std::uint32_t bytes) {
  LaneOp op = op_of(LaneOpKind::mul_add, bytes);
  op.p = out;
  op.in = in;
  op.c = c;
  post(op);
}

KALVO_DEVICE void update_pq(std::uint8_t* p, std::uint8_t* q, const std::uint8_t* old, const std::uint8_t* fresh,
                            std::uint8_t weight, std::uint32_t bytes) {
  LaneOp op = op_of(LaneOpKind::update_pq, bytes);
  op.p = p;
  op.q = q;
  op.in = old;
  op.fresh = fresh;
  op.c = weight;
  post(op);
}

KALVO_DEVICE bool recover_data(std::uint8_t* const* data, std::uint32_t count, const std::uint8_t* p,
                               const std::uint8_t* q, int x, int y, std::uint32_t bytes) {
  LaneOp op = op_of(LaneOpKind::recover, bytes);
  op.count = count < kMaxColumns ? count : kMaxColumns;
  for (std::uint32_t c = 0; c < op.count; ++c) op.cols[c] = data[c];
  op.p = const_cast<std::uint8_t*>(p);
  op.q = const_cast<std::uint8_t*>(q);
  op.x = x;
  op.y = y;
  return post(op);
}

#if !defined(__CUDACC__)
void begin_batch() {
  t_posted.open = true;
  t_posted.ops.clear();
}

void end_batch() {
  PostedOps& b = t_posted;
  b.open = false;
  run_all(b.ops);
  b.ops.clear();
}

std::uint64_t end_batch_apart() {
  PostedOps& b = t_posted;
  b.open = false;
  if (b.ops.empty()) return 0;
  auto* ops = new std::vector<LaneOp>(std::move(b.ops));
  b.ops.clear();
  return platform::gpu::hand_off(
      [](void* context) {
        auto* ops = static_cast<std::vector<LaneOp>*>(context);
        run_all(*ops);
        delete ops;
      },
      ops);
}

bool batch_done(std::uint64_t ticket) { return platform::gpu::handed_off_done(ticket); }
#endif

}  // namespace warp

}  // namespace kalvo::kernels::parity
