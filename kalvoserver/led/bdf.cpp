#include "led/bdf.h"

#include <fmt/format.h>

namespace kalvo {

std::string bdf_text(std::uint64_t key) {
  return fmt::format("{:05x}:{:02x}:{:02x}.{:x}", (key >> 24) & 0x1FFFF, (key >> 16) & 0xFF, (key >> 8) & 0xFF,
                     key & 0xFF);
}

PciFunction pci_function_of(std::uint64_t key) {
  const std::uint64_t domain_word = (key >> 24) & 0xFFFFFFFFull;
  const std::uint64_t domain = domain_word & ~(kStandardValuesFlag >> 24);
  return PciFunction{static_cast<int>(domain & 0x7FFFFFFF), static_cast<int>((key >> 16) & 0xFF),
                     static_cast<int>((key >> 8) & 0xFF), static_cast<int>(key & 0xFF)};
}

}  // namespace kalvo
