// The scrambler applied to diagnostic reports so that the file does not read as
// plain gzip. It hides nothing: the seed travels in the report, and scrambling
// again with the same seed restores the data.
#pragma once

#include <cstdint>

namespace kalvo {

// XORs the buffer in place with a 64-bit xorshift keystream started at `seed`:
// one generator step per whole little-endian 8-byte word, one more step, then the
// tail bytes take that state's bytes from the most significant down.
void xorshift_scramble(std::uint8_t* buffer, std::uint64_t length, std::uint64_t seed);

}  // namespace kalvo
