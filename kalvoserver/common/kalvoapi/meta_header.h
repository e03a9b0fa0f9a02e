// The on-drive metadata area: where it lies on a drive, its two sub-areas, and
// the 4096-byte header that says whose configuration the copy behind it is,
// when it was written and whether it is intact. The service writes and checks
// it; the tool's restore command reads it with the service stopped. Both build
// from this one definition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kalvo {

// One sub-area of the metadata area: its name, byte offset inside the area and
// the largest number of bytes it may hold.
struct MetadataArea {
  const char* name;
  std::uint64_t offset;
  std::uint64_t max_size;
};

// The main copy (header and configuration) is where every reader looks. The
// spare copy behind it has the same layout and is written first on every
// save, so that while the main copy is being replaced the drive still holds a
// whole one: readers that know it fall back to it when the main copy is
// damaged, readers that do not see the main copy as before.
enum MetadataAreaIndex : std::size_t {
  kMetaHeaderArea = 0,
  kMetaConfigArea = 1,
  kMetaSpareHeaderArea = 2,
  kMetaSpareConfigArea = 3,
};

inline constexpr std::array<MetadataArea, 4> kMetadataAreas = {{
    {"KALVO_META_HEADER", 0, 4096},
    {"KALVO_META_CONFIG", 4096, 2097152},
    {"KALVO_META_SPARE_HEADER", 4096 + 2097152, 4096},
    {"KALVO_META_SPARE_CONFIG", 4096 + 2097152 + 4096, 2097152},
}};

inline constexpr std::size_t kMetaHeaderSize = 4096;
// The header's magic: these 15 characters and a zero byte.
inline constexpr std::string_view kMetaMagic = "KalvoTech Magic";
inline constexpr std::uint64_t kMetaHeaderVersion = 1;
// Bytes covered by HeaderCrc.
inline constexpr std::size_t kMetaHeaderCrcSpan = 64;
// Space the kernel driver keeps behind a drive's data area; the metadata area
// starts there.
inline constexpr std::uint64_t kMetaReservedBytes = 64ull << 20;

// The header, field by field. Stored little-endian at fixed offsets (see
// encode_meta_header); this struct is never copied to a drive as it lies in
// memory.
struct KalvoMetaHeader {
  std::array<std::uint8_t, 16> Magic{};  // offset 0
  std::uint32_t Reserved_1 = 0;          // 16: non-zero = old format, then the copy's size
  std::uint32_t Reserved_2 = 0;          // 20
  std::uint64_t Version = 0;             // 24
  std::uint64_t Timestamp = 0;           // 32: seconds since 1970 of the save
  std::uint64_t UuidLow = 0;             // 40
  std::uint64_t UuidHigh = 0;            // 48
  std::uint32_t KalvoConfSize = 0;       // 56
  std::uint32_t KalvoConfCrc = 0;        // 60
  std::uint32_t HeaderCrc = 0;           // 64: CRC-32 of bytes 0-63
  // Bytes 68-4095 are reserved and written as zeros.
};

using MetaHeaderBytes = std::array<std::uint8_t, kMetaHeaderSize>;

// CRC-32 of IEEE 802.3 as zlib computes it, started from 0.
std::uint32_t meta_crc32(std::span<const std::uint8_t> bytes);
std::uint32_t meta_crc32(std::string_view bytes);

// The header this system writes for `config` (the serialized configuration):
// magic, version 1, the timestamp and UUID given, the copy's size and CRC and
// the header CRC. A copy of more than 4 GiB cannot be described; callers
// refuse anything beyond the config sub-area long before.
KalvoMetaHeader make_meta_header(std::uint64_t timestamp, std::uint64_t uuid_low,
                                 std::uint64_t uuid_high, std::string_view config);

// The 4096 bytes of `header` as they lie on the drive (HeaderCrc as given).
MetaHeaderBytes encode_meta_header(const KalvoMetaHeader& header);
// The fields of 4096 header bytes; nothing is checked.
KalvoMetaHeader decode_meta_header(std::span<const std::uint8_t, kMetaHeaderSize> bytes);

// The CRC-32 of bytes 0-63 of the encoded header.
std::uint32_t compute_header_crc(const KalvoMetaHeader& header);

bool meta_magic_matches(const KalvoMetaHeader& header);
// A header whose Reserved_1 is not 0 comes from an earlier format: Reserved_1
// is then the copy's size and the version, CRC and UUID fields mean nothing.
inline bool is_old_meta_format(const KalvoMetaHeader& header) { return header.Reserved_1 != 0; }
// The size of the configuration copy the header describes, in either format.
std::uint32_t meta_copy_size(const KalvoMetaHeader& header);

// Byte offset of the metadata area on a drive whose data area holds
// `data_sectors` 512-byte sectors.
inline constexpr std::uint64_t meta_area_offset(std::uint64_t data_sectors) {
  return data_sectors * 512;
}
// Byte offset of the metadata area seen from the end of a disk of
// `disk_bytes`: the length rounded down to 4096 bytes, minus 64 MiB; 0 when
// the disk is too small to hold one (no area then).
inline constexpr std::uint64_t meta_area_offset_from_end(std::uint64_t disk_bytes) {
  const std::uint64_t rounded = disk_bytes / 4096 * 4096;
  return rounded > kMetaReservedBytes ? rounded - kMetaReservedBytes : 0;
}

// Bytes the whole metadata area takes: the main and the spare copy.
inline constexpr std::uint64_t kMetaAreaBytes =
    kMetadataAreas[kMetaSpareConfigArea].offset + kMetadataAreas[kMetaSpareConfigArea].max_size;

// The locator: a drive made with a restricted size keeps its metadata area
// behind its smaller data area, where a reader that knows only the disk does
// not look. At the place every reader looks (meta_area_offset_from_end) such a
// drive holds this 4096-byte block instead, naming the area's byte offset:
//   0  16 bytes  kMetaLocatorMagic (no terminating zero)
//   16 u64       version, 1
//   24 u64       byte offset of the metadata area on the disk
//   32 u32       CRC-32 of bytes 0-31
//   36           zeros
// Its magic is not the header's, so a reader that does not know it sees no
// configuration there, as before; the copies themselves are unchanged.
inline constexpr std::string_view kMetaLocatorMagic = "KalvoTech Anchor";
static_assert(kMetaLocatorMagic.size() == 16);

MetaHeaderBytes encode_meta_locator(std::uint64_t area_offset);
// The area offset a locator names; nothing when `bytes` is no intact locator
// or names an offset that is not a multiple of 4096.
std::optional<std::uint64_t> decode_meta_locator(std::span<const std::uint8_t, kMetaHeaderSize> bytes);

// Whether a drive whose area lies at `area_offset` on a disk whose end area
// is at `end_offset` keeps a locator there: only when its whole area lies
// before the end area (a drive of the whole disk has its area right there; an
// area that reaches into the end area is found just before it).
inline constexpr bool meta_needs_locator(std::uint64_t area_offset, std::uint64_t end_offset) {
  return end_offset >= kMetaAreaBytes && area_offset <= end_offset - kMetaAreaBytes;
}

}  // namespace kalvo
