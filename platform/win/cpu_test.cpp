/*
 * Stores a machine with a chosen brand, then reads it back both as raw cpuid registers and as the
 * assembled string. The last test reads it with no machine set up.
 */
#include "win/cpu.h"

#include <cstring>

#include <gtest/gtest.h>

#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo::win {
namespace {

using kalvo::testing::SysrootTest;

class CpuTest : public SysrootTest {
 protected:
  void machine_with_brand(const std::string& brand) {
    machine::Machine m = machine::default_machine(0);
    m.identity.cpu_brand = brand;
    machine::init_machine(m, true);
  }
};

TEST_F(CpuTest, BrandLeavesCarryTheMachinesBrandZeroPadded) {
  machine_with_brand("Intel(R) Xeon(R) Gold 6430");
  std::uint32_t regs[4];
  cpuid(regs, 0x80000000u);
  EXPECT_EQ(regs[0], 0x80000004u);
  cpuid(regs, 0x80000002u);
  // The brand has 26 characters: 16 fill this leaf, 10 and six zeros the next, and the third is
  // all zeros.
  EXPECT_EQ(std::memcmp(regs, "Intel(R) Xeon(R)", 16), 0);
  cpuid(regs, 0x80000004u);
  EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0u);
  cpuid(regs, 1);
  EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0u);
  EXPECT_EQ(cpu_brand_string(), "Intel(R) Xeon(R) Gold 6430");
}

TEST_F(CpuTest, BrandIsCutAtFortyEightBytes) {
  machine_with_brand(std::string(60, 'x'));
  // All 48 bytes are in use with no zero among them, so the string must end at the extra byte
  // cpu_brand_string keeps.
  EXPECT_EQ(cpu_brand_string(), std::string(48, 'x'));
}

TEST(CpuNoMachine, AnUnknownMachineHasAnEmptyBrand) {
  kalvo::testing::TempSysroot root;
  EXPECT_EQ(cpu_brand_string(), "");
}

}  // namespace
}  // namespace kalvo::win
