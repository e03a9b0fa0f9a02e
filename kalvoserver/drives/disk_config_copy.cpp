/*
 * Looks for an intact configuration copy on a disk, reading only. The area at the end of the disk
 * is tried first, main and spare; if neither is whole, a locator in the main header's bytes may
 * name one other area. Each failure, from an unreadable disk to a bad checksum, just means no
 * copy.
 */
#include "drives/disk_config_copy.h"

#include <fmt/format.h>

#include "device/disk_interfaces.h"
#include "device/file_util.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "kalvoapi/meta_header.h"

namespace kalvo {
namespace {

constexpr std::uint64_t kBlock = 4096;

// Each half is written from its lowest byte up: a low half of 0x7766554433221100 gives
// "00112233-4455-6677".
std::string uuid_text(std::uint64_t low, std::uint64_t high) {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const std::uint64_t half = i < 8 ? low : high;
    out += fmt::format("{:02x}", static_cast<std::uint8_t>(half >> (8 * (i % 8))));
  }
  return out;
}

// The copy whose header lies at `offset`, when it is whole.
std::optional<DiskConfigCopy> read_copy(const std::string& path, std::uint64_t offset, MetaHeaderBytes& bytes) {
  if (disk_rw_at(path, bytes.data(), offset, static_cast<std::uint32_t>(bytes.size()), true) != 0) return std::nullopt;
  const KalvoMetaHeader header = decode_meta_header(bytes);
  // The size limit has to hold before the size is used for the buffer below.
  if (!meta_magic_matches(header) || is_old_meta_format(header) || header.Version != kMetaHeaderVersion ||
      compute_header_crc(header) != header.HeaderCrc ||
      header.KalvoConfSize > kMetadataAreas[kMetaConfigArea].max_size)
    return std::nullopt;
  // Rounded up to whole blocks for the read: 5000 bytes become 8192, and 0 stays 0 and skips it.
  // The later resize drops the padding, which the checksum does not cover.
  std::string config((header.KalvoConfSize + kBlock - 1) / kBlock * kBlock, '\0');
  if (!config.empty() &&
      disk_rw_at(path, config.data(), offset + kBlock, static_cast<std::uint32_t>(config.size()), true) != 0)
    return std::nullopt;
  config.resize(header.KalvoConfSize);
  kvapi::KalvoConfig record;
  if (meta_crc32(config) != header.KalvoConfCrc || !record.ParseFromString(config)) return std::nullopt;
  return DiskConfigCopy{uuid_text(header.UuidLow, header.UuidHigh), header.Timestamp, record.config_epoch(),
                        record.dg_map_size()};
}

// The newer of the main copy of the area at `area` and its spare.
std::optional<DiskConfigCopy> read_area(const std::string& path, std::uint64_t area, MetaHeaderBytes& main_bytes) {
  std::optional<DiskConfigCopy> main = read_copy(path, area, main_bytes);
  MetaHeaderBytes spare_bytes{};
  std::optional<DiskConfigCopy> spare = read_copy(path, area + kMetadataAreas[kMetaSpareHeaderArea].offset, spare_bytes);
  // On equal epochs the main copy wins.
  if (spare && (!main || spare->epoch > main->epoch)) return spare;
  return main;
}

}  // namespace

std::optional<DiskConfigCopy> read_disk_config_copy(const std::string& path) {
  std::uint64_t size = 0;
  if (get_disk_size(path, size) != 0) return std::nullopt;
  const std::uint64_t end = meta_area_offset_from_end(size);
  if (end == 0) return std::nullopt;
  MetaHeaderBytes at_end{};
  if (std::optional<DiskConfigCopy> copy = read_area(path, end, at_end)) return copy;
  // `at_end` was filled by read_area even though no copy was accepted. Only an area before the end
  // one is followed, and just one step.
  if (std::optional<std::uint64_t> area = decode_meta_locator(at_end); area && *area < end) {
    MetaHeaderBytes located{};
    return read_area(path, *area, located);
  }
  return std::nullopt;
}

}  // namespace kalvo
