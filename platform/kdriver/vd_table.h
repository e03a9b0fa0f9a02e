// What the kernel driver tells the GPU's device code about the virtual drives
// of a drive group. The group's doorbell page holds the 128 doorbell pairs of
// its queues in bytes 0-1023; behind them, at kVdTableOffset, the driver keeps
// one entry per virtual-drive id. It writes an entry when it creates or
// resumes the drive and clears it when it destroys it, always with `valid`
// last (release), so a device that sees `valid` sees the rest. The service
// zeroes the page when the group becomes active, before its drives start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvo::kdriver {

constexpr std::uint32_t kVdTableOffset = 2048;
constexpr std::uint32_t kVdTableEntries = 8;  // virtual-drive ids 0-7; namespace id = id + 1

struct VdTableEntry {
  std::uint64_t block_offset;  // first 4096-byte block in the group
  std::uint64_t block_count;
  std::uint32_t max_transfer;  // blocks a read or write may move at most
  std::uint8_t shift;
  std::uint8_t redundant;
  std::uint8_t ready;
  std::uint8_t reserved0;
  std::uint32_t reserved[9];
  std::uint32_t valid;  // 1: the entry describes a started virtual drive
};
static_assert(sizeof(VdTableEntry) == 64);
static_assert(kVdTableOffset + kVdTableEntries * sizeof(VdTableEntry) <= 4096);

}  // namespace kalvo::kdriver
