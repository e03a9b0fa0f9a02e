// HTTP/2 frames as bytes, for the tests of what reads them: a client that
// writes frames itself can send what a gRPC client never would.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kalvo::testing {

inline const std::string kHttp2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                               const std::string& payload = {}) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                     static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                     static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return out + payload;
}

// A frame header claiming `length` bytes, without them.
inline std::string http2_frame_header(std::uint8_t type, std::uint32_t length, std::uint32_t stream) {
  return http2_frame(type, 0, stream)
      .replace(0, 3, {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length)});
}

// One entry of a SETTINGS frame.
inline std::string http2_setting(std::uint16_t id, std::uint32_t value) {
  return {static_cast<char>(id >> 8),     static_cast<char>(id),         static_cast<char>(value >> 24),
          static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The header block of a gRPC call of `path`: every field a literal that is
// not indexed, so the block stands alone.
inline std::string grpc_call_header_block(const std::string& path) {
  std::string block;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{":method", "POST"},
                                    {":scheme", "http"},
                                    {":path", path},
                                    {":authority", "127.0.0.1"},
                                    {"content-type", "application/grpc"},
                                    {"te", "trailers"}}) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

}  // namespace kalvo::testing
