/*
 * Splits a key into its PCI parts with shifts and masks, leaving out the flag bit.
 */
#include "led/bdf.h"

namespace kalvo {

PciFunction pci_function_of(std::uint64_t key) {
  const std::uint64_t domain_word = (key >> 24) & 0xFFFFFFFFull;
  const std::uint64_t domain = domain_word & ~(kStandardValuesFlag >> 24);
  // Masking to 31 bits keeps the domain from turning negative as an int.
  return PciFunction{static_cast<int>(domain & 0x7FFFFFFF), static_cast<int>((key >> 16) & 0xFF),
                     static_cast<int>((key >> 8) & 0xFF), static_cast<int>(key & 0xFF)};
}

}  // namespace kalvo
