/*
 * Pins the exact numbers and bytes the descriptor code produces. The smaller functions are checked
 * first, on their own; the descriptor tests then start from one set of sample fields, changing a
 * single text at a time, and compare the result by raw byte offset so that a moved or resized
 * field is noticed even if the code still compiles.
 */
#include "drives/vd_descriptor.h"

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

TEST(VdDescriptor, TransferLimitsPerMode) {
  struct Case {
    kvapi::DriveGroupMode mode;
    int members;
    int parity;
    std::uint32_t max_transfer;
    int shift;
  };
  // The rows cover both sides of each rule: 248 stays below the 256 at which parity groups begin
  // to raise the shift, 2040 is the 2048 cap rounded down to stripes of 120, and 32 members in
  // RAID10 reach both the cap and shift 9.
  const Case cases[] = {
      {kvapi::DGM_RAID5, 5, 1, 496, 6},  {kvapi::DGM_RAID5, 3, 1, 248, 5},   {kvapi::DGM_RAID6, 32, 2, 2040, 8},
      {kvapi::DGM_RAID0, 4, 0, 512, 7},  {kvapi::DGM_RAID10, 32, 0, 2048, 9}, {kvapi::DGM_RAID1, 2, 0, 128, 5},
      {kvapi::DGM_RAID0, 1, 0, 128, 5},  {kvapi::DGM_RAID6, 4, 2, 248, 5},   {kvapi::DGM_RAID5, 9, 1, 992, 7},
  };
  for (const Case& c : cases) {
    const TransferLimits got = vd_transfer_limits(c.mode, c.members, c.parity);
    EXPECT_EQ(got.max_transfer, c.max_transfer) << c.mode << " of " << c.members;
    EXPECT_EQ(got.shift, c.shift) << c.mode << " of " << c.members;
  }
}

TEST(VdDescriptor, SerialText) {
  EXPECT_EQ(parse_vd_serial("0123456789ABCDEF"), 0x0123456789ABCDEFull);
  EXPECT_EQ(parse_vd_serial("b02749cc857b8177"), 0xB02749CC857B8177ull);
  EXPECT_EQ(parse_vd_serial("1"), 1u);
  // Refused in turn: no digits, a seventeenth digit, a letter past F, an inner blank, a sign and a
  // prefix. A standard number parser could accept the last two.
  for (const char* bad : {"", "0123456789ABCDEF0", "12G4", "12 4", "-1", "0x12"}) {
    EXPECT_FALSE(parse_vd_serial(bad).has_value()) << bad;
  }
}

TEST(VdDescriptor, IdentifiersFromSerial) {
  // Each byte is distinct, so a swapped or skipped one shows up in the result.
  const std::uint64_t s = 0x0123456789ABCDEFull;
  const std::array<std::uint8_t, 8> eui{0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::array<std::uint8_t, 16> nguid{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45,
                                           0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(make_eui64(s), eui);
  EXPECT_EQ(make_nguid(s), nguid);
}

TEST(VdDescriptor, Fnv1aOfTheSerialText) {
  // The same value is parsed in lower case by the serial test: a hash text is itself a valid
  // 16-digit serial.
  EXPECT_EQ(fnv1a64_hex("2AB010"), "B02749CC857B8177");
  // With no bytes to mix in, the starting value comes back unchanged.
  EXPECT_EQ(fnv1a64_hex(""), "CBF29CE484222325");
}

// The texts are views: `nqn` must outlive the fields (a literal always does).
VdDescriptorFields sample_fields(std::string_view nqn) {
  VdDescriptorFields f;
  f.block_offset = 3;
  f.block_count = 0x123456789ull;
  f.dg_id = 2;
  f.vd_id = 5;
  f.ready = true;
  f.limits = {496, 6};
  f.parity_data_disks = 3;
  f.nqn = nqn;
  f.model = "SER0001";
  f.serial = "0123456789ABCDEF";
  f.fw_rev = "0.01";
  f.serial_value = 0x0123456789ABCDEFull;
  f.redundant = true;
  f.host_queues = true;
  return f;
}

// Reads `width` bytes as a little-endian number, starting from the last byte because it is the
// most significant: 05 00 00 00 gives 5.
std::uint64_t le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

TEST(VdDescriptor, BytesOfTheDescriptor) {
  const std::string nqn = "nqn.2024-01.com.example:v:SER00010123456789ABCDEF";
  VDDescriptor d;
  // Filled with a non-zero pattern so that a byte the builder fails to write cannot pass as zero.
  std::memset(&d, 0xEE, sizeof d);
  ASSERT_EQ(build_vd_descriptor(sample_fields(nqn), d), 0);
  std::uint8_t b[sizeof d];
  std::memcpy(b, &d, sizeof d);
  EXPECT_EQ(le(b + 0, 8), 3u);
  EXPECT_EQ(le(b + 8, 8), 0x123456789ull);
  EXPECT_EQ(le(b + 16, 4), 2u);
  EXPECT_EQ(le(b + 20, 4), 5u);
  EXPECT_EQ(le(b + 24, 4), 1u);
  EXPECT_EQ(le(b + 28, 4), 496u);
  EXPECT_EQ(le(b + 32, 4), 3u);
  // These bytes belong to no input field and must come out as zero.
  for (int i = 36; i < 68; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 68)), nqn);
  // The NQN is padded with zeros up to offset 291, whereas the three texts after it are padded
  // with blanks and have no terminator.
  for (std::size_t i = 68 + nqn.size(); i < 291; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 291), 40), "SER0001" + std::string(33, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 331), 20), "0123456789ABCDEF    ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 351), 8), "0.01    ");
  const std::uint8_t ids[24] = {0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45, 0x65, 0xA1, 0xD3, 0x67,
                                0x89, 0xAB, 0xCD, 0xEF, 0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(std::memcmp(b + 359, ids, sizeof ids), 0);
  EXPECT_EQ(b[383], 6);
  EXPECT_EQ(b[384], 1);
  // No input sets this byte, although its neighbours hold the redundant and host_queues flags,
  // both 1 here.
  EXPECT_EQ(b[385], 0);
  EXPECT_EQ(b[386], 1);
  for (int i = 387; i < 392; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(VdDescriptor, TextLimits) {
  VDDescriptor d;
  // The temporary string lives until the end of the full expression, so the view inside the fields
  // is still valid during the build.
  EXPECT_EQ(build_vd_descriptor(sample_fields(std::string(222, 'q')), d), 0);
  EXPECT_EQ(d.nqn[221], 'q');
  // The longest NQN leaves exactly one byte of its field for the terminator.
  EXPECT_EQ(d.nqn[222], 0);
  EXPECT_EQ(build_vd_descriptor(sample_fields(std::string(223, 'q')), d), -22);
  VdDescriptorFields long_model = sample_fields("nqn");
  // Named rather than temporary, because the fields keep a view of it beyond the statement that
  // assigns it.
  const std::string model(41, 'm');
  long_model.model = model;
  EXPECT_EQ(build_vd_descriptor(long_model, d), -22);
  VdDescriptorFields full_model = sample_fields("nqn");
  const std::string model40(40, 'm');
  full_model.model = model40;
  EXPECT_EQ(build_vd_descriptor(full_model, d), 0);
  EXPECT_EQ(d.model[39], 'm');
}

}  // namespace
}  // namespace kalvo
