#include "internal/subcmd/restore/config_scan.h"

#include <fmt/format.h>

#include "kalvoapi/meta_header.h"

namespace kalvoctl::restore {

namespace kw = kalvo::win;

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::size_t kUuidOffset = 40;

void skip(std::ostream& err, const std::string& path, const std::string& why) {
  err << "Skip " << path << ": " << why << "\n";
}

std::string error_text(kw::DWORD code) { return kvutils::ErrorText(code); }

// The header and its checks; false after the skip line.
bool read_header(const std::string& path, kvutils::DiskReader& disk, std::ostream& out, std::ostream& err,
                 kalvo::MetaHeaderBytes& bytes) {
  kw::STORAGE_READ_CAPACITY capacity;
  if (kw::DWORD e = disk.ReadCapacity(capacity)) {
    out << "IOCTL_STORAGE_READ_CAPACITY failed. errmsg=" << error_text(e) << "\n";
    skip(err, path, "QueryDiskSizeByHandle() failed: " + error_text(e));
    return false;
  }
  if (capacity.BlockLength == 0 || kBlock % capacity.BlockLength != 0) {
    skip(err, path, fmt::format("block length {} does not divide 4096", capacity.BlockLength));
    return false;
  }
  const auto offset = HeaderOffset(capacity.BlockLength, static_cast<std::uint64_t>(capacity.NumberOfBlocks));
  if (!offset) {
    skip(err, path, "disk smaller than the 64 MiB its metadata area needs");
    return false;
  }
  if (kw::DWORD e = disk.Seek(*offset)) {
    skip(err, path, "SeekFile() failed: " + error_text(e));
    return false;
  }
  if (kw::DWORD e = disk.Read(bytes.data(), static_cast<kw::DWORD>(bytes.size()))) {
    skip(err, path, "ReadFile() failed: " + error_text(e));
    return false;
  }
  return true;
}

}  // namespace

std::string UuidText(const std::uint8_t* b) {
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::optional<std::uint64_t> HeaderOffset(std::uint32_t block_length, std::uint64_t block_count) {
  const std::uint64_t offset = kalvo::meta_area_offset_from_end(block_count * block_length);
  if (offset == 0) return std::nullopt;
  return offset;
}

std::optional<KalvoConfigInfo> ScanDisk(const std::string& path, kvutils::DiskReader& disk, std::ostream& out,
                                        std::ostream& err) {
  if (kw::DWORD e = disk.Open(path)) {
    skip(err, path, "CreateFile() failed: " + error_text(e));
    return std::nullopt;
  }
  struct Closer {
    kvutils::DiskReader& disk;
    ~Closer() { disk.Close(); }
  } closer{disk};

  kalvo::MetaHeaderBytes bytes{};
  if (!read_header(path, disk, out, err, bytes)) return std::nullopt;
  const kalvo::KalvoMetaHeader header = kalvo::decode_meta_header(bytes);
  if (!kalvo::meta_magic_matches(header)) {
    skip(err, path, "no config found");
    return std::nullopt;
  }
  const std::uint32_t header_crc = kalvo::compute_header_crc(header);
  if (header_crc != header.HeaderCrc) {
    skip(err, path, fmt::format("header CRC mismatch ({} != {})", header_crc, header.HeaderCrc));
    return std::nullopt;
  }
  // Nothing larger than the configuration sub-area is ever read.
  const std::uint64_t max_size = kalvo::kMetadataAreas[kalvo::kMetaConfigArea].max_size;
  if (header.KalvoConfSize > max_size) {
    skip(err, path, fmt::format("config size {} above the {}-byte maximum", header.KalvoConfSize, max_size));
    return std::nullopt;
  }
  std::string config((header.KalvoConfSize + kBlock - 1) / kBlock * kBlock, '\0');
  if (!config.empty()) {
    if (kw::DWORD e = disk.Read(config.data(), static_cast<kw::DWORD>(config.size()))) {
      skip(err, path, "ReadFile() failed: " + error_text(e));
      return std::nullopt;
    }
  }
  config.resize(header.KalvoConfSize);
  const std::uint32_t config_crc = kalvo::meta_crc32(config);
  if (config_crc != header.KalvoConfCrc) {
    skip(err, path, fmt::format("config CRC mismatch ({} != {})", config_crc, header.KalvoConfCrc));
    return std::nullopt;
  }
  KalvoConfigInfo info;
  if (!info.Config.ParseFromString(config)) {
    skip(err, path, "failed to decode config");
    return std::nullopt;
  }
  info.Devpath = path;
  info.Timestamp = static_cast<std::int64_t>(header.Timestamp);
  info.Uuid = UuidText(bytes.data() + kUuidOffset);
  return info;
}

std::vector<KalvoConfigInfo> ScanDisks(const std::vector<kvutils::DevInfo>& disks, kvutils::DiskReader& disk,
                                       std::ostream& out, std::ostream& err) {
  std::vector<KalvoConfigInfo> found;
  for (const kvutils::DevInfo& d : disks)
    if (auto info = ScanDisk(d.DevPath, disk, out, err)) found.push_back(std::move(*info));
  return found;
}

}  // namespace kalvoctl::restore
