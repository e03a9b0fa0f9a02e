// The RAID rules of the member layout, as an administrator's recovery tool
// would apply them to the members' images, and the data the cases write: the
// tests find every block and parity on the members by these rules alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kalvo::e2e {

// Multiplication in GF(2^8) with the polynomial 0x11D.
inline std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) product ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
  }
  return product;
}

// 4 KiB blocks, block b of a parity group in data column b % d of row b / d,
// row r of a member at its bytes r * 4096; P of row r on member n - 1 - r % n,
// Q on the member after it, data column c on member (P + parity + c) % n. P
// is the XOR of the data columns, Q the sum of 2^c * D_c.
struct RaidRules {
  std::string mode;  // "RAID0", "RAID1", "RAID5", "RAID6"
  std::uint32_t n;   // members

  std::uint32_t parity() const { return mode == "RAID5" ? 1 : mode == "RAID6" ? 2 : 0; }
  std::uint32_t data_columns() const { return mode == "RAID1" ? 1 : n - parity(); }
  std::uint32_t p_member(std::uint64_t row) const { return n - 1 - static_cast<std::uint32_t>(row % n); }
  std::uint32_t q_member(std::uint64_t row) const { return (p_member(row) + 1) % n; }
  // The member holding data column `column` of parity row `row`.
  std::uint32_t column_member(std::uint64_t row, std::uint32_t column) const {
    return (p_member(row) + parity() + column) % n;
  }
  // The member holding group block b (RAID 1: every member, the first given).
  std::uint32_t member_of(std::uint64_t b) const {
    if (mode == "RAID1") return 0;
    if (mode == "RAID0") return static_cast<std::uint32_t>(b % n);
    return column_member(row_of(b), static_cast<std::uint32_t>(b % data_columns()));
  }
  std::uint64_t row_of(std::uint64_t b) const { return b / data_columns(); }
};

// P and Q of a row's data columns, in column order.
struct RowParity {
  std::string p, q;
};
inline RowParity parity_of(const std::vector<std::string>& columns) {
  const std::size_t bytes = columns.empty() ? 0 : columns.front().size();
  RowParity out{std::string(bytes, '\0'), std::string(bytes, '\0')};
  std::uint8_t coefficient = 1;
  for (const std::string& column : columns) {
    for (std::size_t x = 0; x < bytes; ++x) {
      out.p[x] = static_cast<char>(out.p[x] ^ column[x]);
      out.q[x] = static_cast<char>(out.q[x] ^ gf_mul(coefficient, static_cast<std::uint8_t>(column[x])));
    }
    coefficient = gf_mul(coefficient, 2);
  }
  return out;
}

// Blocks [first, first + count) of a drive, each holding its number (plus
// `salt`) in every 8 bytes.
inline std::string numbered_blocks(std::uint64_t first, std::uint64_t count, std::uint64_t salt = 0) {
  constexpr std::uint64_t kBytes = 4096;
  std::string out(count * kBytes, '\0');
  for (std::uint64_t b = 0; b < count; ++b) {
    const std::uint64_t value = first + b + salt;
    for (std::uint64_t at = 0; at < kBytes; at += 8) std::memcpy(&out[b * kBytes + at], &value, 8);
  }
  return out;
}

}  // namespace kalvo::e2e
