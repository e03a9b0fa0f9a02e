// Little-endian fields of the driver's request buffers, read and written by
// offset exactly as the layouts give them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kalvo::kdriver {

inline std::uint32_t get_u32(const std::uint8_t* b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
inline std::uint64_t get_u64(const std::uint8_t* b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b + at, 8);
  return v;
}
inline void put_u16(std::uint8_t* b, std::size_t at, std::uint16_t v) { std::memcpy(b + at, &v, 2); }
inline void put_u32(std::uint8_t* b, std::size_t at, std::uint32_t v) { std::memcpy(b + at, &v, 4); }
inline void put_u64(std::uint8_t* b, std::size_t at, std::uint64_t v) { std::memcpy(b + at, &v, 8); }

// The text of a field of `width` bytes: up to its first NUL, or the whole
// field when it has none.
inline std::string get_text(const std::uint8_t* b, std::size_t at, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(b + at);
  return std::string(p, ::strnlen(p, width));
}

// Writes `text` into a field of `width` bytes padded with `pad`; the text is
// cut at the field's end.
inline void put_text(std::uint8_t* b, std::size_t at, std::size_t width, std::string_view text, char pad) {
  std::memset(b + at, pad, width);
  std::memcpy(b + at, text.data(), std::min(width, text.size()));
}

}  // namespace kalvo::kdriver
