// A mapped memory range as the GPU engine hands it around.
#pragma once

#include <cstdint>

namespace kalvo {

// Host address (in this process), device address (what the GPU uses) and
// physical address (the driver's; 0 means the descriptor describes nothing).
struct PageDesc {
  std::uint64_t host = 0;
  std::uint64_t device = 0;
  std::uint64_t phys = 0;
};

}  // namespace kalvo
