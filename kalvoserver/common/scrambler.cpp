/*
 * XORs a buffer in place with a keystream, by words and then by single bytes for the rest. No
 * state is kept between calls, so a buffer has to be passed whole: a second call starts the stream
 * again from the seed.
 */
#include "common/scrambler.h"

#include <bit>
#include <cstring>

namespace kalvo {

namespace {

// The generator's shift amounts; reports can only be read back with these.
constexpr int kShiftA = 13;
constexpr int kShiftB = 7;
constexpr int kShiftC = 17;

inline std::uint64_t step(std::uint64_t x) {
  x ^= x << kShiftA;
  x ^= x >> kShiftB;
  x ^= x << kShiftC;
  return x;
}

inline std::uint64_t to_little_endian(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
  return v;
}

}  // namespace

void xorshift_scramble(std::uint8_t* buffer, std::uint64_t length, std::uint64_t seed) {
  std::uint64_t x = seed;
  const std::uint64_t words = length / 8;
  for (std::uint64_t i = 0; i < words; ++i) {
    x = step(x);
    std::uint64_t w;
    std::memcpy(&w, buffer + 8 * i, 8);
    w ^= to_little_endian(x);
    std::memcpy(buffer + 8 * i, &w, 8);
  }
  // With 17 bytes, byte 16 takes the top byte of the third state; when no tail is left, this step
  // has no effect.
  x = step(x);
  const std::uint64_t tail = length % 8;
  for (std::uint64_t j = 0; j < tail; ++j)
    buffer[8 * words + j] ^= static_cast<std::uint8_t>(x >> (8 * (7 - j)));
}

}  // namespace kalvo
