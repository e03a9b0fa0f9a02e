/*
 * Pins the header format in memory: one test compares encoded bytes with a fixed dump, the others
 * cover the round trip, the old-format size rule and the magic comparison.
 */
#include "kalvoapi/meta_header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kalvo {
namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf adds.
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", p[i]);
    out += two;
  }
  return out;
}

TEST(MetaHeader, EncodesTheGoldenBytes) {
  // Computed independently (little-endian fields, zlib CRC-32 started at 0).
  const KalvoMetaHeader h =
      make_meta_header(1767225600, 0x1122334455667788ull, 0x99aabbccddeeff00ull, "kalvo-config");
  const MetaHeaderBytes bytes = encode_meta_header(h);
  // The timestamp 1767225600 is 0x6955b900 and shows up as 00b95569; the 12 characters of the
  // configuration give the size 0c000000.
  EXPECT_EQ(hex(bytes.data(), 68),
            "4b616c766f54656368204d616769630000000000000000000100000000000000"
            "00b9556900000000887766554433221100ffeeddccbbaa990c000000a47dc439"
            "79d4a85f");
  for (std::size_t i = 68; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(h.KalvoConfCrc, 0x39c47da4u);
  EXPECT_EQ(h.HeaderCrc, meta_crc32(std::span(bytes.data(), 64)));
}

TEST(MetaHeader, DecodesWhatItEncodes) {
  const KalvoMetaHeader h = make_meta_header(7, 1, 2, std::string(5000, 'x'));
  const KalvoMetaHeader back = decode_meta_header(encode_meta_header(h));
  EXPECT_TRUE(meta_magic_matches(back));
  EXPECT_FALSE(is_old_meta_format(back));
  EXPECT_EQ(back.Version, 1u);
  EXPECT_EQ(back.Timestamp, 7u);
  EXPECT_EQ(back.UuidLow, 1u);
  EXPECT_EQ(back.UuidHigh, 2u);
  EXPECT_EQ(back.KalvoConfSize, 5000u);
  EXPECT_EQ(back.KalvoConfCrc, h.KalvoConfCrc);
  EXPECT_EQ(back.HeaderCrc, compute_header_crc(back));
  EXPECT_EQ(meta_copy_size(back), 5000u);
}

TEST(MetaHeader, OldFormatTakesTheCopySizeFromReserved1WhateverTheVersion) {
  KalvoMetaHeader h = make_meta_header(0, 0, 0, "abc");
  // KalvoConfSize still says 3, so the 5000 expected below can only come from Reserved_1.
  // HeaderCrc is stale after these edits, which does not matter because decoding does not check
  // it.
  h.Reserved_1 = 5000;
  h.Version = 7;
  const KalvoMetaHeader back = decode_meta_header(encode_meta_header(h));
  EXPECT_TRUE(is_old_meta_format(back));
  EXPECT_EQ(meta_copy_size(back), 5000u);
}

TEST(MetaHeader, ForeignMagicIsNotOurs) {
  KalvoMetaHeader h = make_meta_header(0, 0, 0, "");
  // Index 14 is the last letter of the magic, so a change of case in one character is enough to
  // fail the match.
  h.Magic[14] = 'C';
  EXPECT_FALSE(meta_magic_matches(h));
  EXPECT_FALSE(meta_magic_matches(KalvoMetaHeader{}));
}

}  // namespace
}  // namespace kalvo
