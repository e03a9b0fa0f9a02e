// BDF keys: the unsigned 64-bit PCI address LED control names a slot or a drive
// by. Bits 0-7 function, 8-15 device, 16-23 bus, 24-55 the domain word; bit 16
// of the domain word (bit 40 of the key) marks a slot driven with the standard
// PCI Express indicator values.
#pragma once

#include <cstdint>

namespace kalvo {

constexpr std::uint64_t kStandardValuesFlag = 1ull << 40;

// A key whose low 32 bits are all ones names no slot.
constexpr bool is_no_slot(std::uint64_t key) { return (key & 0xFFFFFFFFull) == 0xFFFFFFFFull; }

// The PCI function a key reaches: the domain word without its flag bit, bus,
// device and function. Flagged and unflagged keys reach the same function.
struct PciFunction {
  int domain = 0;
  int bus = 0, device = 0, function = 0;
};
PciFunction pci_function_of(std::uint64_t key);

}  // namespace kalvo
