/*
 * Builds Opal replies byte by byte: one function makes the payload of a session answer, the other
 * wraps a payload in the three nested headers, 56 bytes in all, with big-endian length fields.
 */
#include "testing/opal_replies.h"

namespace kalvo::testing {

std::vector<std::uint8_t> opal_reply(const std::vector<std::uint8_t>& payload, std::uint32_t tsn, std::uint32_t hsn) {
  const std::size_t padded = (payload.size() + 3) / 4 * 4;
  std::vector<std::uint8_t> b(56 + padded, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // Each length counts what follows its own field. A 5-byte payload is padded to 8, so the outer
  // length is 44 and the packet's is 20, while the innermost stays 5, without the padding.
  put(16, static_cast<std::uint32_t>(36 + padded));
  put(20, tsn);
  put(24, hsn);
  put(40, static_cast<std::uint32_t>(12 + padded));
  put(52, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 56);
  return b;
}

std::vector<std::uint8_t> opal_sync_session(const std::vector<std::uint8_t>& results, std::uint8_t status) {
  std::vector<std::uint8_t> p = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0};
  for (std::uint8_t b : results) p.push_back(b);
  for (std::uint8_t b : {std::uint8_t{0xF1}, std::uint8_t{0xF9}, std::uint8_t{0xF0}, status, std::uint8_t{0},
                         std::uint8_t{0}, std::uint8_t{0xF1}})
    p.push_back(b);
  return p;
}

}  // namespace kalvo::testing
