// The processor identification the service reads: the __cpuid intrinsic, and the
// brand string assembled from its extended leaves. Answered from the machine's
// identity (machine.yaml cpu_brand), never from the host's processor.
#pragma once

#include <cstdint>
#include <string>

namespace kalvo::win {

// __cpuid: registers[0..3] receive eax, ebx, ecx, edx of `leaf`. Leaf
// 0x80000000 reports 0x80000004 as the highest extended leaf; 0x80000002 to
// 0x80000004 carry the 48 bytes of the brand string, 16 per leaf, zero-padded;
// every other leaf reads as zeros.
void cpuid(std::uint32_t registers[4], std::uint32_t leaf);

// The processor's brand string: the 48 bytes of leaves 0x80000002 to 0x80000004
// up to the first zero byte.
std::string cpu_brand_string();

}  // namespace kalvo::win
