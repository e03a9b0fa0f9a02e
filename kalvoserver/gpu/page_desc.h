// One mapped memory range as the host and the GPU see it.
#pragma once

#include <cstdint>

namespace kalvo {

// Host address (in this process), device address (what the GPU uses) and the
// driver's physical address, which is also the key of the registration in the
// GPUDevice. A descriptor whose physical address is 0 describes nothing.
struct PageDesc {
  std::uint64_t host_addr = 0;
  std::uint64_t device_addr = 0;
  std::uint64_t phys_addr = 0;

  bool valid() const { return phys_addr != 0; }
};

static_assert(sizeof(PageDesc) == 24);

}  // namespace kalvo
