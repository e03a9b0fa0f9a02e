/*
 * Turns the metadata header and the locator block into their 4096-byte on-drive form and back, one
 * byte at a time, so that neither the host's byte order nor struct padding affects the layout.
 * make_meta_header fills the fields and seals them with a CRC taken over the encoded bytes, not
 * over the struct. Decoding a header leaves the comparison of magic and CRCs to the caller, while
 * decoding a locator checks the block itself and returns nothing on a mismatch.
 */
#include "kalvoapi/meta_header.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace kalvo {
namespace {

// The type of T sets how many bytes are written, low byte first: 0x39c47da4 becomes a4 7d c4 39.
// The caller keeps at + sizeof(T) within the block.
template <typename T>
void put_le(MetaHeaderBytes& out, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename T>
T get_le(std::span<const std::uint8_t, kMetaHeaderSize> in, std::size_t at) {
  T value = 0;
  // The cast to T comes before the shift because a bare byte would be promoted to int, where the
  // shifts of 32 and more that a 64-bit field needs are undefined.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(in[at + i]) << (8 * i);
  return value;
}

}  // namespace

std::uint32_t meta_crc32(std::span<const std::uint8_t> bytes) {
  // zlib takes at most a uInt per call; the copies here are far smaller, but
  // walk in pieces so that no length is cut silently.
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // 1 GiB fits a uInt, and feeding the running crc back in gives the same result as a single
    // pass. Empty input skips the loop and yields 0.
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, p, piece);
    p += piece;
    left -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t meta_crc32(std::string_view bytes) {
  return meta_crc32(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

MetaHeaderBytes encode_meta_header(const KalvoMetaHeader& header) {
  MetaHeaderBytes out{};
  std::copy(header.Magic.begin(), header.Magic.end(), out.begin());
  put_le(out, 16, header.Reserved_1);
  put_le(out, 20, header.Reserved_2);
  put_le(out, 24, header.Version);
  put_le(out, 32, header.Timestamp);
  put_le(out, 40, header.UuidLow);
  put_le(out, 48, header.UuidHigh);
  put_le(out, 56, header.KalvoConfSize);
  put_le(out, 60, header.KalvoConfCrc);
  put_le(out, 64, header.HeaderCrc);
  return out;
}

KalvoMetaHeader decode_meta_header(std::span<const std::uint8_t, kMetaHeaderSize> bytes) {
  KalvoMetaHeader h;
  std::copy_n(bytes.begin(), h.Magic.size(), h.Magic.begin());
  h.Reserved_1 = get_le<std::uint32_t>(bytes, 16);
  h.Reserved_2 = get_le<std::uint32_t>(bytes, 20);
  h.Version = get_le<std::uint64_t>(bytes, 24);
  h.Timestamp = get_le<std::uint64_t>(bytes, 32);
  h.UuidLow = get_le<std::uint64_t>(bytes, 40);
  h.UuidHigh = get_le<std::uint64_t>(bytes, 48);
  h.KalvoConfSize = get_le<std::uint32_t>(bytes, 56);
  h.KalvoConfCrc = get_le<std::uint32_t>(bytes, 60);
  h.HeaderCrc = get_le<std::uint32_t>(bytes, 64);
  return h;
}

std::uint32_t compute_header_crc(const KalvoMetaHeader& header) {
  // HeaderCrc is encoded at offset 64, just past the 64 bytes summed, so its current value has no
  // influence. That lets this run both on a header not yet sealed and on a decoded one.
  const MetaHeaderBytes bytes = encode_meta_header(header);
  return meta_crc32(std::span(bytes.data(), kMetaHeaderCrcSpan));
}

KalvoMetaHeader make_meta_header(std::uint64_t timestamp, std::uint64_t uuid_low,
                                 std::uint64_t uuid_high, std::string_view config) {
  KalvoMetaHeader h;
  // This copies 15 characters; the sixteenth byte keeps the zero from the member's initializer.
  std::memcpy(h.Magic.data(), kMetaMagic.data(), kMetaMagic.size());
  h.Version = kMetaHeaderVersion;
  h.Timestamp = timestamp;
  h.UuidLow = uuid_low;
  h.UuidHigh = uuid_high;
  h.KalvoConfSize = static_cast<std::uint32_t>(config.size());
  h.KalvoConfCrc = meta_crc32(config);
  // This has to stay last: the CRC covers the fields set above, and changing one afterwards makes
  // it stale.
  h.HeaderCrc = compute_header_crc(h);
  return h;
}

bool meta_magic_matches(const KalvoMetaHeader& header) {
  // The whole 16-byte field is compared, so the byte after the text must be zero too.
  std::array<std::uint8_t, 16> magic{};
  std::memcpy(magic.data(), kMetaMagic.data(), kMetaMagic.size());
  return header.Magic == magic;
}

std::uint32_t meta_copy_size(const KalvoMetaHeader& header) {
  return is_old_meta_format(header) ? header.Reserved_1 : header.KalvoConfSize;
}

namespace {
constexpr std::size_t kLocatorCrcSpan = 32;
}  // namespace

MetaHeaderBytes encode_meta_locator(std::uint64_t area_offset) {
  MetaHeaderBytes b{};
  std::memcpy(b.data(), kMetaLocatorMagic.data(), kMetaLocatorMagic.size());
  put_le<std::uint64_t>(b, 16, 1);
  put_le<std::uint64_t>(b, 24, area_offset);
  // Magic, version and offset must already be in place, since the CRC is taken over these first 32
  // bytes.
  put_le<std::uint32_t>(b, 32, meta_crc32(std::span<const std::uint8_t>(b.data(), kLocatorCrcSpan)));
  return b;
}

std::optional<std::uint64_t> decode_meta_locator(std::span<const std::uint8_t, kMetaHeaderSize> bytes) {
  if (std::memcmp(bytes.data(), kMetaLocatorMagic.data(), kMetaLocatorMagic.size()) != 0) return std::nullopt;
  std::uint64_t version = 0, offset = 0;
  std::uint32_t crc = 0;
  for (int i = 0; i < 8; ++i) {
    version |= std::uint64_t{bytes[16 + i]} << (8 * i);
    offset |= std::uint64_t{bytes[24 + i]} << (8 * i);
  }
  for (int i = 0; i < 4; ++i) crc |= std::uint32_t{bytes[32 + i]} << (8 * i);
  // A block of another version is refused even when its CRC matches. Bytes from 36 on are not
  // looked at.
  if (version != 1 || crc != meta_crc32(bytes.first(kLocatorCrcSpan))) return std::nullopt;
  // For example 12288 is accepted and 12800 is not.
  if (offset % 4096 != 0) return std::nullopt;
  return offset;
}

}  // namespace kalvo
