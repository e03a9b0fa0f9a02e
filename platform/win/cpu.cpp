#include "win/cpu.h"

#include <cstring>

#include "machine/machine.h"

namespace kalvo::win {

namespace {

constexpr std::uint32_t kBrandFirst = 0x80000002u;
constexpr std::uint32_t kBrandLast = 0x80000004u;

// The 48 brand bytes as the processor holds them: cut or zero-padded to 48.
void brand_bytes(char out[48]) {
  std::memset(out, 0, 48);
  std::string brand;
  try {
    brand = machine::load_machine().identity.cpu_brand;
  } catch (const machine::MachineError&) {
    return;  // no machine: an unnamed processor
  }
  std::memcpy(out, brand.data(), brand.size() < 48 ? brand.size() : 48);
}

}  // namespace

void cpuid(std::uint32_t registers[4], std::uint32_t leaf) {
  std::memset(registers, 0, 4 * sizeof(std::uint32_t));
  if (leaf == 0x80000000u) {
    registers[0] = kBrandLast;
    return;
  }
  if (leaf < kBrandFirst || leaf > kBrandLast) return;
  char bytes[48];
  brand_bytes(bytes);
  std::memcpy(registers, bytes + 16 * (leaf - kBrandFirst), 16);
}

std::string cpu_brand_string() {
  char bytes[49] = {};
  for (std::uint32_t leaf = kBrandFirst; leaf <= kBrandLast; ++leaf) {
    std::uint32_t regs[4];
    cpuid(regs, leaf);
    std::memcpy(bytes + 16 * (leaf - kBrandFirst), regs, 16);
  }
  return std::string(bytes);  // up to the first zero byte; byte 48 stays zero
}

}  // namespace kalvo::win
