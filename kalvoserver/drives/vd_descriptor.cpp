/*
 * Turns a drive group's layout and a virtual drive's texts into the fixed-size record for the
 * kernel driver. The transfer limits and the parsed serial are computed first and passed in
 * through the fields; build_vd_descriptor then derives both identifiers from the serial's number
 * and copies everything into place. The functions keep no state, and a refused input leaves a
 * zeroed record.
 */
#include "drives/vd_descriptor.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kalvo {

TransferLimits vd_transfer_limits(kvapi::DriveGroupMode mode, int members, int parity_count) {
  TransferLimits limits;
  limits.shift = 5;
  switch (mode) {
    case kvapi::DGM_RAID5:
    case kvapi::DGM_RAID6: {
      const int d = members - parity_count;
      // With no data member the stripe would be 0 and the division below undefined; the limit
      // stays 0.
      if (d <= 0) return limits;
      const std::uint32_t stripe = 4u * static_cast<std::uint32_t>(d);
      // Capped, then rounded down to whole stripes: 30 data members give min(3720, 2048) = 2048,
      // and 2048 / 120 * 120 = 2040.
      limits.max_transfer = std::min(124u * static_cast<std::uint32_t>(d), 2048u) / stripe * stripe;
      if (limits.max_transfer >= 256) {
        // One step for each doubling of 128 that still fits: for 992, c reaches 256 and 512, then
        // stops because 1024 is too large, so the shift is 7.
        std::uint32_t c = 128;
        do {
          if (limits.shift >= 9) break;
          ++limits.shift;
          c *= 2;
        } while (2 * c <= limits.max_transfer);
      }
      return limits;
    }
    case kvapi::DGM_RAID1:
      limits.max_transfer = 128;
      return limits;
    case kvapi::DGM_RAID0:
    case kvapi::DGM_RAID10: {
      const int n = std::max(members, 0);
      limits.max_transfer = std::min(128u * static_cast<std::uint32_t>(n), 2048u);
      // One step for each halving of the member count: 4 members give 5 + 2 = 7, and 3 give 6.
      for (int m = n; m >= 2 && limits.shift < 9; m >>= 1) ++limits.shift;
      return limits;
    }
    default:
      return limits;
  }
}

std::optional<std::uint64_t> parse_vd_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : serial) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      digit = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      digit = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Sixteen digits of four bits fill the value exactly, so the length check above keeps any
    // digit from being shifted out.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

namespace {

std::uint8_t byte_of(std::uint64_t value, int index) { return static_cast<std::uint8_t>(value >> (8 * index)); }

// A blank-padded field without terminator.
int fill_padded(char* field, std::size_t width, std::string_view text) {
  if (text.size() > width) return -22;
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), text.size());
  return 0;
}

}  // namespace

std::array<std::uint8_t, 8> make_eui64(std::uint64_t s) {
  return {0x65, 0xA1, 0xD3, byte_of(s, 4), byte_of(s, 3), byte_of(s, 2), byte_of(s, 1), byte_of(s, 0)};
}

std::array<std::uint8_t, 16> make_nguid(std::uint64_t s) {
  // Holds the three top serial bytes that the EUI-64 drops, so serials differing only there still
  // get different NGUIDs.
  std::array<std::uint8_t, 16> id{0x00, 0xAB, 0xCD, 0xEF, 0x00, byte_of(s, 7), byte_of(s, 6), byte_of(s, 5)};
  const auto eui = make_eui64(s);
  std::copy(eui.begin(), eui.end(), id.begin() + 8);
  return id;
}

int build_vd_descriptor(const VdDescriptorFields& f, VDDescriptor& out) {
  // Clears padding and unassigned bytes too, so nothing left in the caller's memory reaches the
  // driver.
  std::memset(&out, 0, sizeof out);
  if (f.nqn.size() > kVdNqnMax) return -22;
  out.block_offset = f.block_offset;
  out.block_count = f.block_count;
  out.dg_id = static_cast<std::uint32_t>(f.dg_id);
  out.vd_id = static_cast<std::uint32_t>(f.vd_id);
  out.ready = f.ready ? 1 : 0;
  out.max_transfer = f.limits.max_transfer;
  out.parity_data_disks = f.parity_data_disks;
  if (fill_text_field(out.nqn, sizeof out.nqn, f.nqn) != 0 || fill_padded(out.model, sizeof out.model, f.model) != 0 ||
      fill_padded(out.serial, sizeof out.serial, f.serial) != 0 ||
      fill_padded(out.fw_rev, sizeof out.fw_rev, f.fw_rev) != 0) {
    std::memset(&out, 0, sizeof out);
    return -22;
  }
  const auto nguid = make_nguid(f.serial_value);
  const auto eui64 = make_eui64(f.serial_value);
  std::memcpy(out.nguid, nguid.data(), nguid.size());
  std::memcpy(out.eui64, eui64.data(), eui64.size());
  out.shift = f.limits.shift;
  out.redundant = f.redundant ? 1 : 0;
  out.host_queues = f.host_queues ? 1 : 0;
  return 0;
}

std::string fnv1a64_hex(std::string_view text) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t hash = kOffsetBasis;
  // Unsigned, because a sign-extended byte of 0x80 or above would flip the hash's upper bits.
  for (unsigned char ch : text) {
    hash ^= ch;
    hash *= kPrime;
  }
  return fmt::format("{:016X}", hash);
}

}  // namespace kalvo
