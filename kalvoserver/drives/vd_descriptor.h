// The bytes a virtual drive hands the kernel driver when it is created: the
// VDDescriptor, the transfer limit and block-size shift of the RAID mode, and
// the NVMe identifiers made from the drive's serial.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/kernel_records.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

// Text limits of a virtual drive's names (the NQN also needs its NUL).
constexpr std::size_t kVdNqnMax = 222;
constexpr std::size_t kVdModelMax = 40;
constexpr std::size_t kVdSerialMax = 20;
constexpr std::size_t kVdFwRevMax = 8;

struct TransferLimits {
  std::uint32_t max_transfer = 0;  // T
  std::uint8_t shift = 0;          // 5 to 9
};

// T and shift of a group of `members` members, `parity_count` of them parity.
TransferLimits vd_transfer_limits(kvapi::DriveGroupMode mode, int members, int parity_count);

// A stored serial read as a hexadecimal number: 1 to 16 hexadecimal digits and
// nothing else; none otherwise.
std::optional<std::uint64_t> parse_vd_serial(std::string_view serial);

// 0x65 0xA1 0xD3, then bytes 4 to 0 of the serial value, most significant first.
std::array<std::uint8_t, 8> make_eui64(std::uint64_t serial_value);
// 0x00 0xAB 0xCD 0xEF 0x00, bytes 7 to 5 of the serial value, then make_eui64.
std::array<std::uint8_t, 16> make_nguid(std::uint64_t serial_value);

// What the descriptor is made of.
struct VdDescriptorFields {
  std::uint64_t block_offset = 0;
  std::uint64_t block_count = 0;
  int dg_id = 0;
  int vd_id = 0;
  bool ready = false;
  TransferLimits limits;
  std::uint32_t parity_data_disks = 0;
  std::string_view nqn, model, serial, fw_rev;
  std::uint64_t serial_value = 0;
  bool redundant = false;
  bool host_queues = false;
};

// Fills every byte of `out`. -22 when a text does not fit its field (nothing
// is sent then); 0.
int build_vd_descriptor(const VdDescriptorFields& fields, VDDescriptor& out);

// The 16 upper-case hexadecimal digits of the 64-bit FNV-1a hash of `text`.
std::string fnv1a64_hex(std::string_view text);

}  // namespace kalvo
