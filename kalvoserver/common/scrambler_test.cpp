/*
 * Checks the scrambler against a second copy of its generator. Several tests scramble zeros, so
 * that the output is the keystream itself and can be compared with the expected states byte by
 * byte. The others cover zero length, the round trip and differing seeds.
 */
#include "common/scrambler.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// The generator as the report format defines it, written out independently.
std::uint64_t step(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// The generator steps before a state is used, so the first word takes state_after(seed, 1), not
// the seed itself.
std::uint64_t state_after(std::uint64_t seed, int steps) {
  for (int i = 0; i < steps; ++i) seed = step(seed);
  return seed;
}

std::uint8_t byte_of(std::uint64_t x, int n) { return static_cast<std::uint8_t>(x >> (8 * n)); }

constexpr std::uint64_t kSeed = 0x1234567890ABCDEFull;

TEST(Scrambler, EmptyBufferIsUntouched) {
  std::uint8_t guard[4] = {1, 2, 3, 4};
  xorshift_scramble(guard, 0, kSeed);
  EXPECT_EQ(std::vector<std::uint8_t>(guard, guard + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(Scrambler, FiveBytesTakeTheFirstStateFromTheTop) {
  std::vector<std::uint8_t> buf(8, 0);
  xorshift_scramble(buf.data(), 5, kSeed);
  const std::uint64_t x = state_after(kSeed, 1);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(buf[j], byte_of(x, 7 - j)) << j;
  for (int j = 5; j < 8; ++j) EXPECT_EQ(buf[j], 0) << "byte past the length changed";
}

TEST(Scrambler, WordsAreLittleEndianAndTheTailUsesTheNextState) {
  std::vector<std::uint8_t> buf(17, 0);
  xorshift_scramble(buf.data(), 17, kSeed);
  for (int w = 0; w < 2; ++w) {
    const std::uint64_t x = state_after(kSeed, w + 1);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(buf[8 * w + b], byte_of(x, b)) << w << ":" << b;
  }
  // 17 bytes are two whole words and one tail byte, which takes the top byte of the third state
  // where a word would begin with the lowest.
  EXPECT_EQ(buf[16], byte_of(state_after(kSeed, 3), 7));

  // A length without a tail must give the same first 16 bytes, so the extra step after the words
  // leaves no trace in them.
  std::vector<std::uint8_t> sixteen(16, 0);
  xorshift_scramble(sixteen.data(), 16, kSeed);
  EXPECT_TRUE(std::equal(sixteen.begin(), sixteen.end(), buf.begin()));
}

TEST(Scrambler, TwiceWithTheSameSeedRestoresAndOtherSeedsDiffer) {
  // 1031 is 128 words plus 7 bytes, so the round trip also runs through the longest possible tail.
  std::vector<std::uint8_t> data(1031);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto a = data, b = data;
  xorshift_scramble(a.data(), a.size(), kSeed);
  xorshift_scramble(b.data(), b.size(), kSeed + 1);
  EXPECT_NE(a, data);
  EXPECT_NE(a, b);
  xorshift_scramble(a.data(), a.size(), kSeed);
  EXPECT_EQ(a, data);
}

TEST(Scrambler, UnalignedBuffersWork) {
  std::vector<std::uint8_t> raw(40, 0);
  // Starting 3 bytes in takes the words off the vector's own alignment. Bytes 3 to 26 are
  // scrambled, and the neighbours at 2 and 27 must stay zero.
  xorshift_scramble(raw.data() + 3, 24, kSeed);
  EXPECT_EQ(raw[3], byte_of(state_after(kSeed, 1), 0));
  EXPECT_EQ(raw[2], 0);
  EXPECT_EQ(raw[27], 0);
}

}  // namespace
}  // namespace kalvo
