// Drive replies for Opal tests, framed as a drive frames them.
#pragma once

#include <cstdint>
#include <vector>

namespace kalvo::testing {

// A ComPacket with one Packet (TSN, HSN) and one SubPacket around `payload`,
// padded to a multiple of 4: exactly as many bytes as its lengths say.
std::vector<std::uint8_t> opal_reply(const std::vector<std::uint8_t>& payload, std::uint32_t tsn = 0,
                                     std::uint32_t hsn = 0);

// The payload of a SyncSession: the call on the session manager with `results`
// (encoded tokens) as its result list and `status` in its status list.
std::vector<std::uint8_t> opal_sync_session(const std::vector<std::uint8_t>& results, std::uint8_t status);

}  // namespace kalvo::testing
